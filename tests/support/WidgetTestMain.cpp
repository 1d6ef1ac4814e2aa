// Entry point of widget tests: the scratch folders of TestMain, and a QApplication on the
// offscreen platform (no display needed), created before any test.
#include "support/Sandbox.h"

#include <QApplication>

#include <cstdlib>
#include <filesystem>

int main(int argc, char **argv)
{
    const std::string &root = testing_support::ProcessSandbox();
    testing_support::PointFoldersIntoSandbox();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return rc;
}
