// TalvorModuloRespaldo: the backup service, run in the foreground (systemd runs it so).
// SIGTERM or SIGINT stops it. --install / --uninstall write / remove its systemd unit;
// --prepare-account prepares its account and folders as --install does, without a unit.
#include "NotaChannelManager.h"
#include "ServiceStop.h"
#include "ServicioSystemd.h"
#include "TCopiaSeguridad.h"
#include "uFResources.h"
#include "uRespaldoData.h"
#include "uRespaldoServerContainer.h"
#include "uVistaPaths.h"
#include "rtl/SafeFiles.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

// Keeps Capitalize in the image so that it is exported.
[[gnu::used]] static AnsiString (*const exportedCapitalize)(const AnsiString &) = &Capitalize;

namespace {

// The stop signal may reach any thread (libraries start their own), so the handler only
// wakes the service thread through a pipe.
int stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char byte = 1;
    (void)!write(stopPipe[1], &byte, 1);
}

std::string executablePath()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw std::runtime_error(std::string("unable to read /proc/self/exe: ") + std::strerror(errno));
    return std::string(path, static_cast<std::size_t>(n));
}

// How long a stop waits for runs inside their server backup to switch the backed-up
// database's option back on before it does so itself; within the unit's TimeoutStopSec.
constexpr auto kEsperaCopiasServidor = std::chrono::seconds(10);

// The service thread: start, wait for the stop signal, stop. Runs inside their server backup
// give it up and switch the option back on; the process then ends without waiting for runs in
// any other step: their transactions roll back on the server, the files they were writing
// under temporary names are removed, and nothing they leave behind stands in the way of later
// runs.
[[noreturn]] void serviceThread(TTalvorModuloRespaldo *service)
{
    bool started = true;
    service->ServiceStart(service, started);
    // A process killed inside a server backup left the backed-up database's option off.
    ReactivarChannelManagerPendientes();
    char byte;
    while (read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    bool stopped = true;
    service->ServiceStop(service, stopped);
    stopServerBackups(kEsperaCopiasServidor);
    // Zips and copies still being written are not given their names, and leave nothing.
    rtl::TReplacingFileStream::RemoveUncommitted();
    std::fflush(stdout);
    _exit(0);
}

int runService()
{
    if (pipe(stopPipe) != 0) {
        std::perror("TalvorModuloRespaldo: pipe");
        return 1;
    }
    // Installed after start-up: the database client library sets handlers of its own for
    // these signals when it first connects. A stop signal that came during start-up was
    // held blocked and arrives now.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

    // Share jobs need it; a refused one is logged now and fails only those jobs.
    (void)PreparaCarpetaStaging();

    std::thread(serviceThread, TalvorModuloRespaldo).detach();
    // The main thread runs the minute timer for the life of the process.
    TalvorModuloRespaldo->TimerRealizarCopia->Run();
    return 0;
}

// The trigger and DataSnap listeners hold a descriptor per connection and the runs hold
// database, network and file descriptors: the soft limit goes up to what the system allows.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int main(int argc, char **argv)
{
    raiseDescriptorLimit();
    enum class Mode { Run, Install, Uninstall, PrepareAccount } mode = Mode::Run;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (argc == 2 && arg == "--install") {
            mode = Mode::Install;
        } else if (argc == 2 && arg == "--uninstall") {
            mode = Mode::Uninstall;
        } else if (argc == 2 && arg == "--prepare-account") {
            mode = Mode::PrepareAccount;
        } else {
            std::fprintf(stderr, "TalvorModuloRespaldo: unknown argument '%s'\n", argv[i]);
            return 2;
        }
    }

    // Held until the stop handlers are in place (see runService); threads started meanwhile
    // keep them blocked, so the signal comes to one of ours.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        // The modules are created at every launch, installing and removing included; only the
        // service itself holds the folders' one-service lock.
        TFRespaldoData::BloqueaServicio = mode == Mode::Run;
        new TFRespaldoData(nullptr);
        if (!FRespaldoData->OtraInstancia.empty()) {
            std::fprintf(stderr, "TalvorModuloRespaldo: %s\n", FRespaldoData->OtraInstancia.c_str());
            return 1;
        }
        new TTalvorModuloRespaldo(nullptr);
        new TFResources(nullptr);

        switch (mode) {
        case Mode::Install:
            instalarServicio(executablePath());
            return 0;
        case Mode::Uninstall:
            desinstalarServicio();
            return 0;
        case Mode::PrepareAccount:
            // scripts/run-service then starts this executable under the account.
            compruebaEjecutableDeCuenta(executablePath());
            preparaCuenta();
            return 0;
        case Mode::Run:
            return runService();
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "TalvorModuloRespaldo: %s\n", e.what());
        return 1;
    }
    return 0;
}
