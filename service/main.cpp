// TalvorModuloRespaldo: the backup service, run in the foreground (systemd runs it so).
// SIGTERM or SIGINT stops it.
#include "uRespaldoData.h"
#include "uVistaPaths.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

// Keeps Capitalize in the image so that it is exported.
[[gnu::used]] static AnsiString (*const exportedCapitalize)(const AnsiString &) = &Capitalize;

namespace {

// The stop signal may reach any thread (libraries start their own), so the handler only
// wakes the main thread through a pipe.
int stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char byte = 1;
    (void)!write(stopPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        std::fprintf(stderr, "TalvorModuloRespaldo: unknown argument '%s'\n", argv[i]);
        return 2;
    }
    if (pipe(stopPipe) != 0) {
        std::perror("TalvorModuloRespaldo: pipe");
        return 1;
    }

    auto *data = new TFRespaldoData(nullptr);

    // Installed after start-up: the database client library sets handlers of its own for
    // these signals when it first connects, and they end the process.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    char byte;
    while (read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    delete data;
    return 0;
}
