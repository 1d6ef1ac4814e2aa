// Paths outside ASCII: the service's own tree (its configuration database) under "Ωmega",
// outside Windows-1252; the job's database under "año" and its destination under "copias €",
// which the configuration database's Windows-1252 text holds.
#include "FaultTest.h"

using namespace testing_support;

// The configuration database opens (no "Error abriendo base de datos"), and a run backs up
// and zips the database under exactly its UTF-8 names.
TEST_F(FaultTest, FoldersOutsideWindows1252)
{
    const std::string root = sandbox + "/\xCE\xA9mega";
    ShareWithServer(root);
    service = std::make_unique<ServiceProcess>(root, "127.0.0.18");
    auto fuente = SourceDatabase(sandbox + "/a\xC3\xB1o", 3050, 0);
    fuente->Db.Close();
    copias = sandbox + "/copias \xE2\x82\xAC";
    ShareWithServer(copias);

    ASSERT_TRUE(service->Start());
    EXPECT_TRUE(std::filesystem::exists(service->ConfigPath()));
    service->Insert(Job(1, fuente->Path));
    service->CloseConfig();
    ASSERT_TRUE(service->Trigger(1));
    const auto rows = service->WaitForHistory(1, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(FlagOf(rows[0]), "N") << rows[0];
    const std::vector<std::string> files = Files(copias);
    EXPECT_NE(std::find(files.begin(), files.end(), NameOf(rows[0])), files.end());
    for (const LogLine &l : service->Log())
        EXPECT_EQ(l.message.find("Error abriendo base de datos"), std::string::npos) << l;
    EXPECT_EQ(service->Stop(), 0);
}
