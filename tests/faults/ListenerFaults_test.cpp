// The listeners when no thread can be started: the service held to a few tasks to spare (a
// pids cgroup, else RLIMIT_NPROC of an unprivileged account), flooded with idle connections
// on its trigger and DataSnap ports.
#include "FaultTest.h"
#include "support/PidsCgroup.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <fstream>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// The tasks (threads) whose real user is uid, as RLIMIT_NPROC counts them.
long TasksOf(uid_t uid)
{
    long n = 0;
    std::error_code ec;
    for (const auto &p : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = p.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone; // a process may end while it is read
        for (const auto &t : std::filesystem::directory_iterator(p.path() / "task", gone)) {
            std::ifstream in(t.path() / "status");
            for (std::string line; std::getline(in, line);)
                if (line.rfind("Uid:", 0) == 0) {
                    n += std::strtoul(line.c_str() + 4, nullptr, 10) == uid;
                    break;
                }
        }
    }
    return n;
}

// The cap on the service's tasks: a pids cgroup where the machine allows one (not with
// TALVOR_TEST_NO_CGROUP=1), else, for root, RLIMIT_NPROC of the account "nobody", which the
// service then runs under (in group firebird, as its own account is); root ignores the limit.
class ThreadLimit {
public:
    explicit ThreadLimit(ServiceProcess &service)
    {
        const char *noCgroup = std::getenv("TALVOR_TEST_NO_CGROUP");
        if (!noCgroup || !*noCgroup || std::string(noCgroup) == "0") {
            group_.emplace("talvor-listener-fault");
            if (group_->Usable()) return;
            group_.reset();
        }
        const passwd *nobody = getpwnam("nobody");
        if (geteuid() != 0 || !nobody) return;
        uid_ = nobody->pw_uid;
        gid_ = nobody->pw_gid;
        std::vector<gid_t> groups;
        if (const group *fb = getgrnam("firebird")) groups.push_back(fb->gr_gid);
        service.RunAs(nobody->pw_uid, nobody->pw_gid, groups);
    }
    bool Usable() const { return group_.has_value() || uid_.has_value(); }
    std::string How() const { return group_ ? "pids cgroup" : "RLIMIT_NPROC of nobody"; }

    // Caps the running service at the tasks it has and `spare` more; the tasks it had.
    long Apply(pid_t pid, long spare)
    {
        if (group_) {
            return group_->Join(pid) ? group_->Limit(spare) : -1;
        }
        const long tasks = TasksOf(*uid_);
        return tasks > 0 && LimitAsNobody(pid, static_cast<rlim_t>(tasks + spare)) ? tasks : -1;
    }
    long Current() const { return group_ ? group_->Current() : TasksOf(*uid_); }

private:
    // Setting another user's limit takes CAP_SYS_RESOURCE, which root may lack (a container):
    // a child of the service's own user and group sets it instead.
    bool LimitAsNobody(pid_t pid, rlim_t tasks) const
    {
        const pid_t child = fork();
        if (child == 0) {
            const rlimit cap{tasks, tasks};
            _exit(setgroups(0, nullptr) == 0 && setgid(gid_) == 0 && setuid(*uid_) == 0 &&
                          prlimit(pid, RLIMIT_NPROC, &cap, nullptr) == 0
                      ? 0
                      : 1);
        }
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::optional<PidsCgroup> group_;
    std::optional<uid_t> uid_;
    gid_t gid_ = 0;
};

// The service's side of the established connections on address:port, by the timer each has
// (/proc/net/tcp: 0 none, 2 keep-alive, others while data is in flight).
std::map<int, int> ServerSideTimers(const std::string &address, int port)
{
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    char local[32];
    std::snprintf(local, sizeof local, "%08X:%04X", a.s_addr, port);
    std::map<int, int> timers;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, loc, rem, st, queues, timer;
        fields >> sl >> loc >> rem >> st >> queues >> timer;
        if (loc == local && st == "01") ++timers[std::stoi(timer.substr(0, 2), nullptr, 16)];
    }
    return timers;
}

bool LoggedStartingWith(const ServiceProcess &service, const std::string &prefix, std::size_t from)
{
    for (const LogLine &l : service.Log(from))
        if (l.message.rfind(prefix, 0) == 0) return true;
    return false;
}

} // namespace

// Idle connections beyond the thread limit are closed by the service with one log line each;
// the service keeps running, and once the connections are gone it runs the next trigger line.
TEST_F(FaultTest, ThreadLimitOnTheTriggerPort)
{
    ThreadLimit limit(*service);
    if (!limit.Usable())
        GTEST_SKIP() << "no pids cgroup (none can be made here, or TALVOR_TEST_NO_CGROUP is set) and no RLIMIT_NPROC "
                        "either (needs root, to run the service as nobody); the thread limit is not tested";
    std::cerr << "  thread limit: " << limit.How() << "\n";

    ASSERT_TRUE(service->Start());
    service->Insert(Job(1, sandbox + "/no-existe/EMPRESA.FDB"));
    service->CloseConfig();
    const std::size_t desde = LogLineCount(service->LogPath());

    const long tasks = limit.Apply(service->Pid(), 8);
    ASSERT_GT(tasks, 0) << "the " << limit.How() << " could not be set";

    const std::string refusedTrigger = "IdTCPServer: connection closed, no thread could serve it: ";
    const std::string refusedDataSnap = "DSTCPServerTransport1: connection closed, no thread could serve it: ";
    std::vector<int> fds;
    for (int c = 0; c < 200; ++c) {
        const int fd = ConnectTo(service->Address(), 50003);
        ASSERT_GE(fd, 0) << "trigger connection " << c;
        fds.push_back(fd);
    }
    EXPECT_TRUE(WaitFor([&] { return LoggedStartingWith(*service, refusedTrigger, desde); }, std::chrono::seconds(20)));
    // The served trigger connections hold every thread the limit allows.
    for (int c = 0; c < 20; ++c) {
        const int fd = ConnectTo(service->Address(), 2116);
        ASSERT_GE(fd, 0) << "DataSnap connection " << c;
        fds.push_back(fd);
    }
    EXPECT_TRUE(WaitFor([&] { return LoggedStartingWith(*service, refusedDataSnap, desde); }, std::chrono::seconds(20)));
    EXPECT_TRUE(service->Running());

    for (int fd : fds) close(fd);
    // Served connections end with their threads; the limit stays. Connections still in the
    // backlog are accepted after their close and start a thread each for a moment: the count
    // has to stay down for half a second.
    int down = 0;
    ASSERT_TRUE(WaitFor([&] { return (down = limit.Current() <= tasks + 2 ? down + 1 : 0) >= 25; },
                        std::chrono::seconds(30)))
        << limit.Current() << " tasks, " << tasks << " before the connections";
    const std::size_t antes = LogLineCount(service->LogPath());
    ASSERT_TRUE(service->Trigger(1));
    EXPECT_TRUE(WaitFor([&] {
        return service->Logged({0, "No se encuentra el fichero de la base de datos para realizar el backup."}, antes);
    }));
    EXPECT_TRUE(service->Running());
    std::size_t refused = 0;
    for (const LogLine &l : service->Log(desde)) refused += l.message.rfind(refusedTrigger, 0) == 0 || l.message.rfind(refusedDataSnap, 0) == 0;
    RecordProperty("refused_connections", std::to_string(refused));
    std::cerr << "  refused connections: " << refused << " of 220\n";
    EXPECT_EQ(service->Stop(), 0);
}

// More idle connections on the trigger port than it serves at once, with the service's
// descriptors held to 1,024 (started at a soft limit of 256, which it raises to the hard one):
// each new one is served in place of the one that has waited the longest, with one log line
// for the burst; a trigger line from a client that comes after the flood and the minute tick
// both run their jobs meanwhile.
TEST_F(FaultTest, IdleConnectionsBeyondTheBoundOnTheTriggerPort)
{
    constexpr int kOciosas = 1100;
    rlimit propio{};
    getrlimit(RLIMIT_NOFILE, &propio);
    propio.rlim_cur = propio.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &propio) != 0 || propio.rlim_cur < kOciosas + 100)
        GTEST_SKIP() << "the test cannot hold " << kOciosas << " connections (open files limited to " << propio.rlim_cur << ")";
    auto fuente = SourceDatabase(sandbox + "/datos", 3050, 0);
    service->FileLimit = std::make_pair(rlim_t(256), rlim_t(1024));
    const std::time_t minuto = StartForFirstTick();
    ASSERT_NE(minuto, 0) << "the service did not start";
    {
        std::ifstream in("/proc/" + std::to_string(service->Pid()) + "/limits");
        std::string linea;
        while (std::getline(in, linea) && linea.rfind("Max open files", 0) != 0) {
        }
        std::istringstream campos(linea.substr(std::string("Max open files").size()));
        std::string blando, duro;
        campos >> blando >> duro;
        EXPECT_EQ(blando, "1024") << "the service did not raise its soft limit: " << linea;
        EXPECT_EQ(duro, "1024") << linea;
    }
    service->Insert(Job(1, fuente->Path));
    JobRow programado = Job(2, fuente->Path);
    programado.hora = HoraDe(minuto);
    programado.todosLosDias = true;
    service->Insert(programado);
    service->CloseConfig();
    const std::size_t desde = LogLineCount(service->LogPath());

    std::vector<int> ociosas;
    for (int c = 0; c < kOciosas; ++c) {
        const int fd = ConnectTo(service->Address(), 50003);
        ASSERT_GE(fd, 0) << "connection " << c;
        ociosas.push_back(fd);
    }
    const std::string cerrada =
        "IdTCPServer: connection closed, waiting the longest for a line of 100 connections, for a new client";
    EXPECT_TRUE(WaitFor([&] { return service->Logged({0, cerrada}, desde); }, std::chrono::seconds(20)));
    ASSERT_LT(std::time(nullptr), primerTick - 2) << "the flood took until the tick";

    const int disparo = ConnectTo(service->Address(), 50003);
    ASSERT_GE(disparo, 0);
    ASSERT_TRUE(SendAll(disparo, "1\n"));
    auto filas = service->WaitForHistory(1, 1);
    ASSERT_EQ(filas.size(), 1u) << "the trigger line did not run its job";
    EXPECT_EQ(FlagOf(filas[0]), "N");
    filas = service->WaitForHistory(2, 1, std::chrono::seconds(150));
    ASSERT_EQ(filas.size(), 1u) << "the tick did not run its job";
    EXPECT_EQ(FlagOf(filas[0]), "N");

    EXPECT_TRUE(service->Running());
    std::size_t cerradas = 0;
    for (const LogLine &l : service->Log(desde)) {
        cerradas += l == LogLine{0, cerrada};
        EXPECT_EQ(l.message.rfind("Error abriendo base de datos", 0), std::string::npos) << l.message;
    }
    EXPECT_EQ(cerradas, 1u) << "one line per burst";
    EXPECT_EQ(service->Stop(), 0);
    close(disparo);
    for (int fd : ociosas) close(fd);
}

// Clients that connect and then fall silent, as clients whose link went down look to the
// service, take every place on both ports; each of their connections carries keep-alive. A
// new client's trigger runs its job at once: the trigger port serves it in place of the
// silent connection that has waited the longest, with one log line for the burst.
TEST_F(FaultTest, SilentClientsOnBothPortsLeaveTheTriggerPortOpen)
{
    ASSERT_TRUE(service->Start());
    service->Insert(Job(1, sandbox + "/no-existe/EMPRESA.FDB"));
    service->CloseConfig();
    const std::size_t desde = LogLineCount(service->LogPath());
    const LogLine corrida{0, "No se encuentra el fichero de la base de datos para realizar el backup."};
    const LogLine sitio{0, "IdTCPServer: connection closed, waiting the longest for a line of 100 connections, for a "
                           "new client"};

    std::vector<int> mudas;
    for (int puerto : {50003, 2116})
        for (int c = 0; c < 150; ++c) {
            const int fd = ConnectTo(service->Address(), puerto);
            ASSERT_GE(fd, 0) << "port " << puerto << ", connection " << c;
            mudas.push_back(fd);
        }
    std::map<int, int> disparo, datasnap;
    EXPECT_TRUE(WaitFor([&] {
        disparo = ServerSideTimers(service->Address(), 50003);
        datasnap = ServerSideTimers(service->Address(), 2116);
        return disparo == std::map<int, int>{{2, 100}} && datasnap == std::map<int, int>{{2, 100}};
    }, std::chrono::seconds(10)))
        << "timers of the served connections (0: none, 2: keep-alive): trigger port "
        << testing::PrintToString(disparo) << ", DataSnap " << testing::PrintToString(datasnap);

    ASSERT_TRUE(service->Trigger(1));
    EXPECT_TRUE(WaitFor([&] { return service->Logged(corrida, desde); }, std::chrono::seconds(10)))
        << "the trigger sent while the port was full did not run";
    std::size_t lineas = 0;
    for (const LogLine &l : service->Log(desde)) lineas += l == sitio;
    EXPECT_EQ(lineas, 1u) << "one line per burst";
    EXPECT_TRUE(service->Running());
    for (int fd : mudas) close(fd);
    EXPECT_EQ(service->Stop(), 0);
}
