// Zips one file as the backup's compression step does (one deflated entry, encrypted when a
// password is given), or reads every entry of a zip back with its CRC checked, and prints the
// time taken and the throughput over the plain size. bench/zip_bench.sh runs it beside
// zip and 7z under /usr/bin/time.
//
//   zip_bench zip  <file> <zip> [password]
//   zip_bench read <zip> [password]
#include "uEncryptedZipFile.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

class NullSink : public rtl::TStream {
public:
    std::int64_t Read(void *, std::int64_t) override { return 0; }
    std::int64_t Write(const void *, std::int64_t count) override
    {
        total += count;
        return count;
    }
    std::int64_t Seek(std::int64_t, rtl::TSeekOrigin) override { return total; }
    std::int64_t total = 0;
};

void report(const char *what, double seconds, std::int64_t bytes)
{
    std::printf("%s: %.3f s, %.1f MiB/s over %lld plain bytes\n", what, seconds,
                static_cast<double>(bytes) / 1048576.0 / seconds, static_cast<long long>(bytes));
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        const auto start = std::chrono::steady_clock::now();
        auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
        if (mode == "zip" && (argc == 4 || argc == 5)) {
            TEncryptedZipFile zip(argc == 5 ? argv[4] : "");
            zip.Open(argv[3], rtl::zmWrite);
            zip.Add(argv[2], "", rtl::zcDeflate);
            const std::int64_t size = static_cast<std::int64_t>(zip.FileInfo(0).UncompressedSize);
            zip.Close();
            report("zip", elapsed(), size);
            return 0;
        }
        if (mode == "read" && (argc == 3 || argc == 4)) {
            TEncryptedZipFile zip(argc == 4 ? argv[3] : "");
            zip.Open(argv[2], rtl::zmRead);
            NullSink sink;
            for (int i = 0; i < zip.FileCount(); ++i) zip.Read(i, sink);
            report("read", elapsed(), sink.total);
            return 0;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zip_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: zip_bench zip <file> <zip> [password] | zip_bench read <zip> [password]\n");
    return 2;
}
