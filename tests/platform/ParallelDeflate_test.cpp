// The parallel deflate: one standard raw deflate stream per entry whatever the cut into
// blocks, read back by us, unzip, 7z and Python, close to the single-threaded ratio, and a
// failure anywhere leaves no archive.
#include "rtl/ParallelDeflate.h"

#include "rtl/SafeFiles.h"
#include "rtl/ZipRecords.h"
#include "support/MixedData.h"
#include "support/Sandbox.h"
#include "uEncryptedZipFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using namespace rtl;
using testing_support::MixedData;

namespace {

constexpr std::size_t Block = TParallelDeflateStream::DefaultBlockSize;

std::string randomBytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char &c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

std::string inflate(const std::string &compressed)
{
    TMemoryStream in(compressed);
    TZDecompressionStream z(in);
    std::string out, buf(65536, '\0');
    for (std::int64_t n; (n = z.Read(buf.data(), static_cast<std::int64_t>(buf.size()))) > 0;)
        out.append(buf.data(), static_cast<std::size_t>(n));
    return out;
}

std::string parallelDeflate(const std::string &data, int workers, std::size_t piece = 100000)
{
    TMemoryStream out;
    TParallelDeflateStream z(out, workers);
    for (std::size_t at = 0; at < data.size(); at += piece)
        z.WriteBuffer(data.data() + at, static_cast<std::int64_t>(std::min(piece, data.size() - at)));
    z.Finish();
    EXPECT_EQ(z.Crc32(), Crc32(0, data.data(), data.size()));
    return out.Bytes();
}

std::string singleDeflate(const std::string &data)
{
    TMemoryStream out;
    TZCompressionStream z(out);
    z.WriteBuffer(data.data(), static_cast<std::int64_t>(data.size()));
    z.Finish();
    return out.Bytes();
}

// A disk error in the middle of a file: reads beyond failAt fail during pass number
// failingPass (a pass starts at every move back to the start: the encryption reads the source
// once for its CRC before the compression pass).
class FailingSource : public TMemoryStream {
public:
    FailingSource(std::string bytes, std::int64_t failAt, int failingPass)
        : TMemoryStream(std::move(bytes)), failAt_(failAt), failingPass_(failingPass) {}
    std::int64_t Read(void *buffer, std::int64_t count) override
    {
        if (pass_ == failingPass_ && Position() + count > failAt_)
            throw EReadError("unable to read 'copia.fbk': Input/output error", EIO);
        return TMemoryStream::Read(buffer, count);
    }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override
    {
        if (origin == soBeginning && offset == 0 && Position() > 0) ++pass_;
        return TMemoryStream::Seek(offset, origin);
    }

private:
    std::int64_t failAt_;
    int failingPass_;
    int pass_ = 1;
};

} // namespace

TEST(ParallelDeflate, BlocksJoinIntoOneStreamAtEveryBoundary)
{
    const std::pair<const char *, std::string> cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"under a block", MixedData(1000, 1)},
        {"exactly a block", MixedData(Block, 2)},
        {"a block and one byte", MixedData(Block + 1, 3)},
        {"many blocks", MixedData(20 * Block + 17, 4)},
        {"incompressible", randomBytes(5 * Block + 3, 5)},
        {"one repeated byte", std::string(3 * Block, 'a')},
    };
    for (const auto &[what, data] : cases) {
        SCOPED_TRACE(what);
        for (const int workers : {1, 3, 8}) {
            SCOPED_TRACE(workers);
            for (const std::size_t piece : {std::size_t(1) << 20, std::size_t(4099)})
                EXPECT_EQ(inflate(parallelDeflate(data, workers, piece)), data);
        }
    }
}

TEST(ParallelDeflate, RatioStaysWithinOnePercentOfOneStream)
{
    const std::string data = MixedData(16 << 20, 6);
    const double single = static_cast<double>(singleDeflate(data).size());
    const double parallel = static_cast<double>(parallelDeflate(data, 4).size());
    EXPECT_LE(parallel, single * 1.01) << single << " single, " << parallel << " parallel";
    RecordProperty("ratio", std::to_string(parallel / single));
}

// Incompressible data grows more through the parallel stream than through one stream (a flush
// and stored headers per block); the size bound behind the ZIP64 choice covers it, also at the
// edge of 4 GiB, where a backup of 4,293,600,000 bytes outgrew its 32-bit header before.
TEST(ParallelDeflate, Zip64ChoiceCoversTheParallelStreamAtTheEdge)
{
    const std::string data = randomBytes(16 << 20, 7);
    const auto size = static_cast<std::uint64_t>(data.size());
    const auto parallel = static_cast<std::uint64_t>(parallelDeflate(data, 4).size());
    const auto single = static_cast<std::uint64_t>(singleDeflate(data).size());
    EXPECT_GT(parallel, single);
    EXPECT_LE(parallel, zipfmt::compressedSizeBound(size));
    RecordProperty("parallel_growth_per_mib", std::to_string((parallel - size) / 16));

    // The largest entry kept in 32-bit fields, found from the bound itself.
    std::uint64_t lo = 0, hi = zipfmt::Max32;
    while (hi - lo > 1) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        (zipfmt::needsZip64Sizes(mid) ? hi : lo) = mid;
    }
    const std::uint64_t edge = lo;
    EXPECT_FALSE(zipfmt::needsZip64Sizes(edge));
    EXPECT_TRUE(zipfmt::needsZip64Sizes(edge + 1));
    EXPECT_TRUE(zipfmt::needsZip64Sizes(4'293'600'000));
    // What this data grew by, scaled to the edge with a block's worth of slack, still fits
    // the 32-bit fields, encryption header included.
    const std::uint64_t growth = (parallel - size) * (edge / size + 1) + 64 + 28;
    EXPECT_LT(edge + growth, zipfmt::Max32) << "edge " << edge << ", growth " << growth;
}

TEST(ParallelDeflate, CoresAreBoundedByTheAffinityMask)
{
    cpu_set_t saved, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(AvailableCores(), 1);
    sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_EQ(AvailableCores(), std::min<int>(CPU_COUNT(&saved), static_cast<int>(std::thread::hardware_concurrency())));
}

class ParallelZipTest : public SandboxedTest {
protected:
    // Every tool reads every entry back with the password and finds the bytes written.
    void expectToolsRead(const std::string &zip, const std::string &password,
                         const std::vector<std::pair<std::string, std::string>> &entries)
    {
        const std::string extracted = testing_support::MakeTempDir("x");
        const std::string p = password.empty() ? "" : " -P '" + password + "'";
        std::string out;
        ASSERT_EQ(testing_support::Run("unzip -q" + p + " '" + zip + "' -d '" + extracted + "' 2>&1", &out), 0) << out;
        for (const auto &[name, data] : entries)
            EXPECT_TRUE(testing_support::ReadFile(extracted + "/" + name) == data) << "unzip: " << name;
        const std::string p7 = password.empty() ? "" : " -p'" + password + "'";
        EXPECT_EQ(testing_support::Run("7z t" + p7 + " '" + zip + "' 2>&1", &out), 0) << out;
        std::string script = "import zipfile, zlib\nz = zipfile.ZipFile('" + zip + "')\n";
        if (!password.empty()) script += "z.setpassword(b'" + password + "')\n";
        script += "for i in z.infolist(): print(i.filename, len(z.read(i)), zlib.crc32(z.read(i)))\n";
        ASSERT_EQ(testing_support::RunPython(script, &out), 0) << out;
        std::string expected;
        for (const auto &[name, data] : entries)
            expected += name + " " + std::to_string(data.size()) + " " + std::to_string(Crc32(0, data.data(), data.size())) + "\n";
        EXPECT_EQ(out, expected);
    }

    std::vector<std::pair<std::string, std::string>> entries = {
        {"vacio", ""},
        {"pequeno", MixedData(1000, 7)},
        {"bloque_mas_uno", MixedData(Block + 1, 8)},
        {"umbral", MixedData(ParallelDeflateMinSize, 9)},
        {"aleatorio", randomBytes(3 * ParallelDeflateMinSize + 5, 10)},
        {"copia", MixedData(5 * ParallelDeflateMinSize + Block + 1, 11)},
    };
};

TEST_F(ParallelZipTest, EntriesOfEverySizeReadInEveryTool)
{
    // The plain container, with the parallel stream forced for every entry so that the small
    // sizes cross block boundaries too; then the encrypting container as the backup writes it.
    const TZipCompressionHandler saved = TZipFile::CompressionHandler(zcDeflate);
    TZipFile::RegisterCompressionHandler(
        zcDeflate,
        [](TStream &out, TZipFile &, TZipHeader &, TStream &) { return std::make_unique<TParallelDeflateStream>(out, 4); },
        saved.Decompress);
    const std::string plain = sandbox + "/plain.zip";
    {
        TZipFile zip;
        zip.Open(plain, zmWrite);
        for (const auto &[name, data] : entries) {
            TMemoryStream s(data);
            zip.Add(s, name, zcDeflate);
        }
        zip.Close();
    }
    TZipFile::RegisterCompressionHandler(zcDeflate, saved.Compress, saved.Decompress);
    expectToolsRead(plain, "", entries);

    const std::string encrypted = sandbox + "/cifrado.zip";
    {
        TEncryptedZipFile zip("Clave.2025");
        zip.Open(encrypted, zmWrite);
        for (const auto &[name, data] : entries) {
            testing_support::WriteFile(sandbox + "/" + name, data);
            zip.Add(sandbox + "/" + name, "", zcDeflate);
        }
        zip.Close();
    }
    expectToolsRead(encrypted, "Clave.2025", entries);
}

TEST_F(ParallelZipTest, AReadErrorMidFileRaisesAndLeavesNoZip)
{
    const std::string data = MixedData(8 << 20, 12);
    for (const std::string password : {"", "Clave.2025"}) {
        SCOPED_TRACE(password);
        const std::string path = sandbox + "/roto.zip";
        {
            TEncryptedZipFile zip(password);
            zip.Open(path, zmWrite);
            FailingSource source(data, 3 << 20, password.empty() ? 1 : 2);
            EXPECT_THROW(zip.Add(source, "copia.fbk", zcDeflate), EReadError);
        } // abandoned without Close: discarded
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(std::filesystem::is_empty(sandbox)) << "no temporary file left";
    }
}
