// Test entry point: points the known folders into the process's scratch folder before any
// test asks for them, and removes the folder at the end.
#include "support/Sandbox.h"

#include <cstdlib>
#include <filesystem>

int main(int argc, char **argv)
{
    const std::string &root = testing_support::ProcessSandbox();
    setenv("COMMON_APPDATA_DIR", (root + "/common-appdata").c_str(), 1);
    setenv("APPDATA_DIR", (root + "/appdata").c_str(), 1);
    setenv("DOCUMENTS_DIR", (root + "/documents").c_str(), 1);
    setenv("COMMON_DOCUMENTS_DIR", (root + "/common-documents").c_str(), 1);
    setenv("STAGING_DIR", (root + "/staging").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return rc;
}
