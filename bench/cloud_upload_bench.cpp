// Cloud upload benchmark, two roles in two processes so that each one's peak RSS is its own:
//
//   cloud_upload_bench serve
//       runs the local HTTPS cloud provider; prints "<url> <ca-file> <access-token>" and
//       serves until its standard input closes.
//   cloud_upload_bench upload <url> <ca-file> <access-token> <file>
//       uploads the file with the drive client (the backup run's path) and prints the
//       drive's identifier, the seconds and the MiB/s.
#include "indy/CurlSession.h"
#include "support/CloudTestProvider.h"
#include "uGoogleDrive.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <sys/stat.h>

namespace {

int serve()
{
    testing_support::CloudTestProvider provider;
    std::cout << provider.Url() << " " << provider.CAFile() << " " << provider.AccessToken << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    for (const auto &[id, file] : provider.Files())
        std::cerr << "provider: " << id << " '" << file.title << "' " << file.size << " bytes sha256 " << file.sha256
                  << "\n";
    return 0;
}

int upload(const std::string &url, const std::string &ca, const std::string &token, const std::string &path)
{
    net::SetCAFile(ca);
    SetGoogleHosts(url, url, "localhost");
    TGoogleAccount account(GoogleDriveFileScope());
    account.AccessToken = token;
    TGooDrive drive(&account);
    rest::TRESTClient client;
    rest::TRESTRequest request;
    request.Client = &client;

    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        std::cerr << "cloud_upload_bench: unable to open '" << path << "'\n";
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string id = drive.SubirArchivo(path, &request, &client);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (id.empty()) {
        std::cerr << "cloud_upload_bench: upload failed (" << request.Response->StatusText << ")\n";
        return 1;
    }
    std::printf("%s %.2f s %.1f MiB/s\n", id.c_str(), seconds, static_cast<double>(st.st_size) / 1048576.0 / seconds);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "serve" && argc == 2) return serve();
    if (role == "upload" && argc == 6) return upload(argv[2], argv[3], argv[4], argv[5]);
    std::cerr << "usage: cloud_upload_bench serve | upload <url> <ca-file> <access-token> <file>\n";
    return 2;
}
