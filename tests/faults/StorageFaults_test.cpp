// Faults of the service's own disk and process: the destination fills up during the zip, and
// the service is killed with SIGKILL in the middle of one.
#include "FaultTest.h"

#include <grp.h>
#include <sys/mount.h>

using namespace testing_support;

namespace {

// A tmpfs of `bytes` mounted at folder for the life of the object, writable by the server.
struct SmallDisk {
    SmallDisk(const std::string &folder, std::uintmax_t bytes) : folder(folder)
    {
        std::filesystem::create_directories(folder);
        const group *g = getgrnam("firebird");
        const std::string options = "size=" + std::to_string(bytes) + ",mode=2770,gid=" + std::to_string(g ? g->gr_gid : 0);
        mounted = mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted) umount2(folder.c_str(), MNT_DETACH);
    }
    std::string folder;
    bool mounted = false;
};

} // namespace

// The destination has room for the backup file but not for its zip: no zip counts as made,
// the backup file stays, nothing half-written is left, and the run is recorded as failed.
TEST_F(FaultTest, DestinationDiskFull)
{
    auto fuente = SourceDatabase(sandbox + "/datos", 3050, 512);
    ASSERT_TRUE(service->Start());

    // The size of the backup file, from a run to an ordinary folder.
    service->Insert(Job(1, fuente->Path));
    ASSERT_TRUE(service->Trigger(1));
    auto rows = service->WaitForHistory(1, 1);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(FlagOf(rows[0]), "N");
    const auto tamano = std::filesystem::file_size(copias + "/" + NameOf(rows[0]));

    SmallDisk disco(sandbox + "/lleno", tamano + 16 * 1024); // no room for the zip of the random rows
    ASSERT_TRUE(disco.mounted) << "tmpfs could not be mounted (the suite runs as root)";
    JobRow job = Job(2, fuente->Path);
    job.destino = disco.folder;
    job.comprimir = true;
    service->Insert(job);
    ASSERT_TRUE(service->Trigger(2));
    rows = service->WaitForHistory(2, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(FlagOf(rows[0]), "S");
    EXPECT_EQ(Files(disco.folder), std::vector<std::string>{NameOf(rows[0])});
    EXPECT_EQ(std::filesystem::file_size(disco.folder + "/" + NameOf(rows[0])), tamano);
    EXPECT_EQ(service->Stop(), 0);
}

// SIGKILL while the zip is being written, then a new start: the configuration database is
// whole, the next run of the job succeeds, and the half zip is neither taken for a zip nor
// counted by retention as a copy.
TEST_F(FaultTest, ServiceKilledMidZip)
{
    auto fuente = SourceDatabase(sandbox + "/datos", 3050, 24 * 1024);
    ASSERT_TRUE(service->Start());
    JobRow job = Job(1, fuente->Path);
    job.comprimir = true;
    job.mantener = 1;
    service->Insert(job);
    ASSERT_TRUE(service->Trigger(1));

    // Killed as soon as the zip's temporary file shows up: the 24 MiB take a while.
    std::string parcial;
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string &f : Files(copias))
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".tmp") == 0) parcial = f;
        return !parcial.empty();
    }, std::chrono::seconds(120)));
    service->Kill();
    service->CloseTriggers();
    service->CloseConfig();
    const auto antes = Files(copias);
    ASSERT_EQ(antes.size(), 2u);
    const std::string backup = antes[0] == parcial ? antes[1] : antes[0];
    ASSERT_EQ(backup.substr(backup.size() - 4), ".FBK") << "the zip was complete before the kill";

    std::string out;
    EXPECT_EQ(testing_support::Run("gfix -v -full -user SYSDBA -password '" + SysdbaPassword() + "' '" +
                      service->Connection(service->ConfigPath()) + "' 2>&1",
                  &out),
              0)
        << out;
    EXPECT_EQ(out, "");

    ASSERT_TRUE(service->Start());
    EXPECT_TRUE(service->History(1).empty()); // the killed run left no row
    ASSERT_TRUE(service->Trigger(1));
    const auto rows = service->WaitForHistory(1, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(FlagOf(rows[0]), "N");
    // Retention keeps one copy: this run's zip, whole; the killed run's backup file and its
    // hidden half zip are no copy of its and stay as they were.
    const auto despues = Files(copias);
    const std::string zip = ZipOf(NameOf(rows[0]));
    ASSERT_NE(std::find(despues.begin(), despues.end(), zip), despues.end());
    EXPECT_EQ(testing_support::Run("unzip -tq '" + copias + "/" + zip + "' >/dev/null 2>&1"), 0);
    EXPECT_NE(std::find(despues.begin(), despues.end(), backup), despues.end()) << testing::PrintToString(despues);
    EXPECT_NE(std::find(despues.begin(), despues.end(), parcial), despues.end());
    EXPECT_EQ(service->Stop(), 0);
}
