// The listeners when no thread can be started: the service inside a pids cgroup with a few
// tasks to spare, flooded with idle connections on its trigger and DataSnap ports.
#include "FaultTest.h"

#include <fstream>
#include <unistd.h>

using namespace testing_support;

namespace {

// A pids cgroup of the test's own (cgroup v1 "pids" hierarchy, else the v2 root); empty when
// the machine allows none (no controller, not root).
class PidsCgroup {
public:
    PidsCgroup()
    {
        const std::string name = "/talvor-listener-fault-" + std::to_string(getpid());
        for (const std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
            std::error_code ec;
            if (!std::filesystem::create_directory(root + name, ec)) continue;
            if (std::filesystem::exists(root + name + "/pids.max")) {
                path_ = root + name;
                return;
            }
            std::filesystem::remove(root + name, ec);
        }
    }
    ~PidsCgroup()
    {
        if (path_.empty()) return;
        // The service has ended or gone back to the root; an empty group can be removed.
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    bool Usable() const { return !path_.empty(); }
    bool Write(const std::string &file, const std::string &value) const
    {
        std::ofstream out(path_ + "/" + file);
        out << value << std::flush;
        return static_cast<bool>(out);
    }
    long Current() const
    {
        std::ifstream in(path_ + "/pids.current");
        long n = -1;
        in >> n;
        return n;
    }

private:
    std::string path_;
};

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
    PidsCgroup group;
    if (!group.Usable())
        GTEST_SKIP() << "no pids cgroup can be made here (needs root and the pids controller); the thread limit is not tested";

    ASSERT_TRUE(service->Start());
    service->Insert(Job(1, sandbox + "/no-existe/EMPRESA.FDB"));
    service->CloseConfig();
    const std::size_t desde = LogLineCount(service->LogPath());

    ASSERT_TRUE(group.Write("cgroup.procs", std::to_string(service->Pid())));
    const long tasks = group.Current();
    ASSERT_GT(tasks, 0);
    ASSERT_TRUE(group.Write("pids.max", std::to_string(tasks + 8)));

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
    // Served connections end with their threads; the limit stays.
    ASSERT_TRUE(WaitFor([&] { return group.Current() <= tasks + 2; }, std::chrono::seconds(30))) << group.Current();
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
