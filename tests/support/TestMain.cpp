// Test entry point: points the known folders into the process's scratch folder before any
// test asks for them, and removes the folder at the end.
#include "support/Sandbox.h"

#include <cstdlib>
#include <filesystem>

int main(int argc, char **argv)
{
    const std::string &root = testing_support::ProcessSandbox();
    testing_support::PointFoldersIntoSandbox();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return rc;
}
