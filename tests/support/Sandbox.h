// Every test process runs inside a scratch folder: the known folders and the staging folder
// point into it, so nothing outside is touched.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

// The process's scratch folder (removed when the process ends).
const std::string &ProcessSandbox();

// Points the known folders and the staging folder (their environment variables) into the
// process's scratch folder.
void PointFoldersIntoSandbox();

// A fresh empty folder for one test, under the process's scratch folder.
std::string MakeTempDir(const std::string &hint);

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &bytes);

// Runs a shell command; returns its exit status, its standard output in out.
int Run(const std::string &command, std::string *out = nullptr);
// Runs a script with Debian's Python (not a pyenv shim); its output and errors in out.
int RunPython(const std::string &script, std::string *out = nullptr);

} // namespace testing_support

// A test with a folder of its own (removed afterwards).
class SandboxedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string sandbox;
};
