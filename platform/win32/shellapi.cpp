#include "win32/shellapi.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace win32 {

std::intptr_t ShellExecute(const std::string &operation, const std::string &file, const std::string &parameters,
                           const std::string &directory, int)
{
    if (!(operation.empty() || operation == "open") || !parameters.empty()) return SE_ERR_NOASSOC;
    // xdg-open reads an argument starting with "-" as an option.
    const std::string target = !file.empty() && file[0] == '-' ? "./" + file : file;
    const bool started = QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(target)},
                                                 QString::fromStdString(directory));
    return started ? std::intptr_t(42) : std::intptr_t(SE_ERR_FNF);
}

} // namespace win32
