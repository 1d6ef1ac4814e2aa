#include "win32/shellapi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTextStream>

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#include <unistd.h>

namespace win32 {

namespace {

QString env(const char *name, const QString &fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

QString home() { return QDir::homePath(); }

// The standard output of a short query command; empty when it fails or takes too long.
QString queryOutput(const QString &program, const QStringList &args)
{
    if (QStandardPaths::findExecutable(program).isEmpty()) return {};
    QProcess process;
    process.start(program, args, QIODevice::ReadOnly);
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The folders that hold desktop entries, most important first.
QStringList applicationFolders()
{
    QStringList folders{env("XDG_DATA_HOME", home() + QStringLiteral("/.local/share")) + QStringLiteral("/applications")};
    for (const QString &dir : env("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share")).split(u':', Qt::SkipEmptyParts))
        folders << dir + QStringLiteral("/applications");
    return folders;
}

QString desktopEntryPath(const QString &desktopId)
{
    if (desktopId.isEmpty() || desktopId.contains(u'/')) return {};
    for (const QString &folder : applicationFolders()) {
        const QString path = folder + u'/' + desktopId;
        if (QFileInfo(path).isFile()) return path;
    }
    return {};
}

// The value of key in group of an INI-like freedesktop file (first occurrence); a missing
// key gives a null string.
QString keyValue(const QString &path, const QString &group, const QString &key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    QTextStream in(&file);
    bool inGroup = false;
    const QString prefix = key + u'=';
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(u'[')) {
            inGroup = line == u'[' + group + u']';
        } else if (inGroup && line.startsWith(prefix)) {
            return line.mid(prefix.size());
        }
    }
    return {};
}

// The handler of x-scheme-handler/<protocol> from the mimeapps.list files, in the order of
// freedesktop.org's mime-apps rules; the first listed entry that exists.
QString handlerFromMimeApps(const QString &protocol)
{
    QStringList lists{env("XDG_CONFIG_HOME", home() + QStringLiteral("/.config")) + QStringLiteral("/mimeapps.list")};
    for (const QString &dir : env("XDG_CONFIG_DIRS", QStringLiteral("/etc/xdg")).split(u':', Qt::SkipEmptyParts))
        lists << dir + QStringLiteral("/mimeapps.list");
    for (const QString &folder : applicationFolders()) lists << folder + QStringLiteral("/mimeapps.list");
    for (const QString &list : lists) {
        const QString value =
            keyValue(list, QStringLiteral("Default Applications"), QStringLiteral("x-scheme-handler/") + protocol);
        for (const QString &id : value.split(u';', Qt::SkipEmptyParts))
            if (!desktopEntryPath(id.trimmed()).isEmpty()) return id.trimmed();
    }
    return {};
}

// Children whose reaping thread could not be started (a thread limit): each is reaped, once
// it has ended, at a later start.
std::mutex unreapedLock;
std::vector<pid_t> unreaped;

void reapEnded()
{
    const std::lock_guard<std::mutex> lock(unreapedLock);
    std::erase_if(unreaped, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

// Starts program with the one argument as it is, byte for byte: a path whose name is not
// UTF-8 reaches the program unchanged (Qt's launcher re-encodes arguments, turning such a byte
// into U+FFFD). The child is reaped by a thread of its own, so it leaves no zombie.
bool startDetached(const std::string &program, const std::string &argument, const std::string &directory)
{
    reapEnded();
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    if (!directory.empty() && posix_spawn_file_actions_addchdir_np(&actions, directory.c_str()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    char *const argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(argument.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error &) {
        // The program runs all the same.
        const std::lock_guard<std::mutex> lock(unreapedLock);
        unreaped.push_back(pid);
    }
    return true;
}

} // namespace

std::string AssocQueryString(ASSOCSTR, const std::string &protocol, const std::string &verb, int bufferSize)
{
    if (verb != "open") return {};
    const QString scheme = QString::fromStdString(protocol);
    // The running desktop's own answer first; the files are what every desktop writes.
    QString id = queryOutput(QStringLiteral("xdg-settings"), {QStringLiteral("get"),
                                                              QStringLiteral("default-url-scheme-handler"), scheme});
    if (desktopEntryPath(id).isEmpty()) id = handlerFromMimeApps(scheme);
    const QString entry = desktopEntryPath(id);
    if (entry.isEmpty()) return {};
    const std::string command = keyValue(entry, QStringLiteral("Desktop Entry"), QStringLiteral("Exec")).toStdString();
    if (static_cast<int>(command.size()) >= bufferSize) return {};
    return command;
}

std::intptr_t ShellExecute(const std::string &operation, const std::string &file, const std::string &parameters,
                           const std::string &directory, int)
{
    if (!(operation.empty() || operation == "open")) return SE_ERR_NOASSOC;
    if (file.empty()) return SE_ERR_FNF;
    const QString target = QString::fromStdString(file);
    const QString dir = QString::fromStdString(directory);
    if (parameters.empty()) {
        // xdg-open reads an argument starting with "-" as an option.
        const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        const std::string arg = file[0] == '-' ? "./" + file : file;
        return !opener.isEmpty() && startDetached(opener.toStdString(), arg, directory) ? std::intptr_t(42)
                                                                                       : std::intptr_t(SE_ERR_FNF);
    }
    QString program;
    if (target.contains(u'/')) {
        const QFileInfo info(target);
        if (info.isFile() && info.isExecutable()) program = info.absoluteFilePath();
    } else {
        program = QStandardPaths::findExecutable(target);
    }
    if (program.isEmpty()) return SE_ERR_FNF;
    const QStringList args = QString::fromStdString(parameters).split(u' ', Qt::SkipEmptyParts);
    return QProcess::startDetached(program, args, dir) ? std::intptr_t(42) : std::intptr_t(SE_ERR_FNF);
}

} // namespace win32
