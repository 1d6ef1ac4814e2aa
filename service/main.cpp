// TalvorModuloRespaldo: the backup service, run in the foreground (systemd runs it so).
#include "uRespaldoData.h"
#include "uVistaPaths.h"

#include <csignal>
#include <cstdio>
#include <cstring>

// Keeps Capitalize in the image so that it is exported.
[[gnu::used]] static AnsiString (*const exportedCapitalize)(const AnsiString &) = &Capitalize;

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        std::fprintf(stderr, "TalvorModuloRespaldo: unknown argument '%s'\n", argv[i]);
        return 2;
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto *data = new TFRespaldoData(nullptr);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    delete data;
    return 0;
}
