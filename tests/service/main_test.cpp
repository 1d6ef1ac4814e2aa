// The service executable as systemd runs it: it starts up in the foreground (creating its
// folders, log and configuration database) and ends cleanly on SIGTERM.
#include "rtl/SysUtils.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

class ServiceExecutable : public SandboxedTest {};

TEST_F(ServiceExecutable, StartsUpAndStopsCleanlyOnSigterm)
{
    const std::string base = sandbox + "/Talvor Informatica/Zoziruzuv";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("COMMON_APPDATA_DIR", sandbox.c_str(), 1);
        execl(SERVICE_EXECUTABLE, SERVICE_EXECUTABLE, static_cast<char *>(nullptr));
        _exit(127);
    }
    // Start-up is done when the backup folder, its last step, exists.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!rtl::DirectoryExists(base + "/Copias de seguridad") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(rtl::FileExists(base + "/data/RESPALDOS.SISTEMA.FDB"));
    EXPECT_TRUE(rtl::FileExists(base + "/Log/Modulo Respaldo.log"));

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST(ServiceExecutableArguments, AnUnknownArgumentIsRefused)
{
    std::string out;
    EXPECT_EQ(testing_support::Run(std::string("'") + SERVICE_EXECUTABLE + "' --bogus 2>&1", &out), 2);
    EXPECT_NE(out.find("unknown argument '--bogus'"), std::string::npos) << out;
}
