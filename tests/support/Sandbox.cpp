/*
 * Gives each test process one scratch folder, created the first time it is needed, and hands out
 * per-test folders beneath it. Folder environment variables are pointed into it, files are read
 * and written whole, and shell commands run through popen with their exit status decoded.
 * SandboxedTest makes a folder named after the current test in SetUp and deletes it in TearDown.
 */
#include "support/Sandbox.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testing_support {

const std::string &ProcessSandbox()
{
    // A function-local static runs the lambda once per process. A mkdtemp failure aborts the
    // process, since there is no folder to fall back to.
    static const std::string dir = [] {
        std::string templ = (fs::temp_directory_path() / "talvor-test-XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        // The database server runs as another user and must reach folders below.
        chmod(templ.c_str(), 0755);
        return templ;
    }();
    return dir;
}

void PointFoldersIntoSandbox()
{
    const std::string &root = ProcessSandbox();
    setenv("COMMON_APPDATA_DIR", (root + "/common-appdata").c_str(), 1);
    setenv("APPDATA_DIR", (root + "/appdata").c_str(), 1);
    setenv("DOCUMENTS_DIR", (root + "/documents").c_str(), 1);
    setenv("COMMON_DOCUMENTS_DIR", (root + "/common-documents").c_str(), 1);
    setenv("STAGING_DIR", (root + "/staging").c_str(), 1);
}

std::string MakeTempDir(const std::string &hint)
{
    // Each per-test folder gets mode 0755 for the same reason as the process folder. The hint only
    // prefixes a random suffix, so repeated hints do not collide.
    std::string templ = ProcessSandbox() + "/" + hint + "-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed under " + ProcessSandbox());
    chmod(templ.c_str(), 0755);
    return templ;
}

std::string ReadFile(const std::string &path)
{
    // A file that cannot be opened yields an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string &path, const std::string &bytes)
{
    // Parent folders are created first, and the file is then replaced whole.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

int Run(const std::string &command, std::string *out)
{
    // Only standard output is captured, and out receives it even when the command fails. Returns
    // -1 when popen fails or when the command did not exit normally.
    FILE *p = popen(command.c_str(), "r");
    if (!p) return -1;
    std::array<char, 4096> buf;
    size_t n;
    std::string text;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
    int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunPython(const std::string &script, std::string *out)
{
    // The quoted heredoc delimiter keeps the shell from expanding $ and backticks in the script.
    // Standard error is merged into out.
    return Run("/usr/bin/python3 - 2>&1 <<'PYEOF'\n" + script + "\nPYEOF\n", out);
}

} // namespace testing_support

void SandboxedTest::SetUp()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // With no current test, the hint falls back to "test".
    std::string hint = info ? info->name() : "test";
    for (char &c : hint)
        if (c == '/') c = '_'; // parameterised tests are named "Case/0"
    sandbox = testing_support::MakeTempDir(hint);
}

void SandboxedTest::TearDown()
{
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(sandbox, ec);
}
