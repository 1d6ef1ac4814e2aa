#include "uFIBBackup.h"

#include "NotaChannelManager.h"
#include "ServiceStop.h"
#include "rtl/DateUtils.h"
#include "rtl/SysUtils.h"
#include "uRespaldoData.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

const char *const kLeerOpcion =
    "SELECT OPTIONVALUE FROM CONFIG WHERE OPTIONNAME='ChannelManagerActivo' AND OPTIONVALUE='TRUE'";
const char *const kDesactivar = "UPDATE CONFIG SET OPTIONVALUE='FALSE' WHERE OPTIONNAME='ChannelManagerActivo'";
const char *const kActivar = "UPDATE CONFIG SET OPTIONVALUE='TRUE' WHERE OPTIONNAME='ChannelManagerActivo'";
// The server's verbose output of a restore that read the copy to its end.
const char *const kRestoreFinished = "finishing, closing, and going home";

// How long a run tries to switch the option back on through connections of its own when its
// own connection is gone (the server restarted under the backup, say).
constexpr auto kReintentoOpcion = std::chrono::seconds(30);

} // namespace

void activarOpcionAparte(const std::string &databaseName, const rtl::TStringList &params)
{
    ibx::TIBDatabase bd;
    bd.DatabaseName = databaseName;
    bd.Params = params;
    bd.LoginPrompt = false;
    ibx::TIBTransaction transaccion;
    transaccion.SetDefaultDatabase(&bd);
    ibx::TIBSQL sql;
    sql.SetDatabase(&bd);
    sql.SetTransaction(&transaccion);
    bd.Open();
    transaccion.StartTransaction();
    sql.SQL.Add(kActivar);
    sql.ExecQuery();
    transaccion.Commit();
    bd.Close();
}

DatabaseLocation parseDatabasePath(const std::string &path)
{
    DatabaseLocation r;
    const std::size_t dosPuntos = path.find(':');
    if (dosPuntos == std::string::npos || path.front() == '/') {
        r.DbFile = path;
        return r;
    }
    const std::string cabeza = path.substr(0, dosPuntos);
    const std::size_t barra = cabeza.find('/');
    if (barra != std::string::npos) {
        r.Server = cabeza.substr(0, barra);
        r.Port = cabeza.substr(barra + 1);
    } else {
        r.Server = cabeza;
    }
    r.DbFile = path.substr(dosPuntos + 1);
    return r;
}

TFIBBackup::TFIBBackup(rtl::TComponent *owner) : rtl::TComponent(owner)
{
    crearComponentes();
}

TFIBBackup::TFIBBackup(rtl::TComponent *owner, const std::string &databasePath, ibx::TIBDatabase *sourceDatabase,
                       const std::string &sideFileStem, const std::string &sideFileSuffix,
                       const std::string &backupFile, TStatusLineEvent onStatusLine)
    : rtl::TComponent(owner), OnStatusLine(std::move(onStatusLine))
{
    crearComponentes();

    const DatabaseLocation ubicacion = parseDatabasePath(databasePath);
    DbFile = ubicacion.DbFile;
    Server = ubicacion.Server;
    Port = ubicacion.Port;
    SideFileSuffix = sideFileSuffix;
    SideFileStem = sideFileStem;
    SourceDatabase = sourceDatabase;
    TargetFile = backupFile;

    // From here until the option is back on, a stop of the service waits for this run; once
    // the wait is over the stop switches the option on itself, through a connection of its own.
    const std::string nombreConexion = SourceDatabase->DatabaseName;
    const rtl::TStringList parametros = SourceDatabase->Params;
    // The stop may run it after this object is gone: it holds copies only.
    auto apagada = std::make_shared<std::atomic<bool>>(false);
    nota_ = std::make_shared<NotaChannelManager>();
    ServerBackupStep paso([apagada, nota = nota_, nombreConexion, parametros] {
        if (!*apagada) return;
        activarOpcionAparte(nombreConexion, parametros);
        nota->Borrar();
    });
    conServicio_ = true;

    // A database whose option cannot be read (no CONFIG table) is not backed up: the
    // error leaves here.
    ChannelManagerWasActive = false;
    if (readChannelManagerOption()) {
        // Noted on disk first, so that no kill can leave the option off for good; without the
        // note the option stays on.
        try {
            nota_->Escribir(nombreConexion);
            ChannelManagerWasActive = true;
            *apagada = true;
            setChannelManagerOption(false);
        } catch (const ibx::EIBError &) {
            // Dropped: the backup goes on with the option as it was.
        } catch (const rtl::Exception &) {
            // Dropped: the note could not be written; the backup runs with the option on.
        }
    }

    try {
        acAutoBackupExecute(nullptr);
    } catch (...) {
        reactivarChannelManager();
        throw;
    }
    reactivarChannelManager();
}

void TFIBBackup::reactivarChannelManager()
{
    if (!ChannelManagerWasActive) return;
    try {
        setChannelManagerOption(true);
        if (nota_) nota_->Borrar();
        return;
    } catch (const ibx::EIBError &) {
        // Dropped: tried again below on a connection of its own.
    }
    // The run's connection may have gone with its server (a restart under the backup). When
    // the time is up the note stays: the next run or start switches the option on.
    const auto limite = std::chrono::steady_clock::now() + kReintentoOpcion;
    for (;;) {
        try {
            activarOpcionAparte(SourceDatabase->DatabaseName, SourceDatabase->Params);
            if (nota_) nota_->Borrar();
            return;
        } catch (const ibx::EIBError &) {
            // Dropped until the time is up: the backup's outcome is what the caller hears of.
        }
        if (std::chrono::steady_clock::now() >= limite) return;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void TFIBBackup::crearComponentes()
{
    Backup = new ibx::TIBBackupService(this);
    Backup->Name = "Backup";
    Restore = new ibx::TIBRestoreService(this);
    Restore->Name = "Restore";
    for (ibx::TIBBackupRestoreService *servicio : {static_cast<ibx::TIBBackupRestoreService *>(Backup),
                                                   static_cast<ibx::TIBBackupRestoreService *>(Restore)}) {
        servicio->Params.Add("user_name=SYSDBA");
        servicio->Params.Add("password=" + passwordBD());
        servicio->LoginPrompt = false;
        servicio->Verbose = true;
    }
    Restore->Options = {ibx::TRestoreOption::Replace, ibx::TRestoreOption::CreateNewDB};

    // The transaction is created before its statements so that they are released first.
    TRANSACTION_CHANNEL = new ibx::TIBTransaction(this);
    TRANSACTION_CHANNEL->Name = "TRANSACTION_CHANNEL";
    SQLChannel = new ibx::TIBSQL(this);
    SQLChannel->Name = "SQLChannel";
    SQLChannel->SetTransaction(TRANSACTION_CHANNEL);
    QChannel = new ibx::TIBQuery(this);
    QChannel->Name = "QChannel";
    QChannel->SetTransaction(TRANSACTION_CHANNEL);
}

bool TFIBBackup::readChannelManagerOption()
{
    TRANSACTION_CHANNEL->SetDefaultDatabase(SourceDatabase);
    QChannel->SetDatabase(SourceDatabase);
    QChannel->Close();
    QChannel->SQL.Clear();
    QChannel->SQL.Add(kLeerOpcion);
    // Preparing needs an active transaction here; opening would start it anyway.
    if (!TRANSACTION_CHANNEL->InTransaction()) TRANSACTION_CHANNEL->StartTransaction();
    if (!QChannel->Prepared()) QChannel->Prepare();
    QChannel->Open();
    bool activo = false;
    if (!QChannel->IsEmpty()) {
        QChannel->First();
        activo = QChannel->FieldByName("OPTIONVALUE").AsString() == "TRUE";
    }
    QChannel->Close();
    return activo;
}

void TFIBBackup::setChannelManagerOption(bool on)
{
    try {
        TRANSACTION_CHANNEL->SetDefaultDatabase(SourceDatabase);
        SQLChannel->SetDatabase(SourceDatabase);
        if (!TRANSACTION_CHANNEL->InTransaction()) TRANSACTION_CHANNEL->StartTransaction();
        SQLChannel->Close();
        SQLChannel->SQL.Clear();
        SQLChannel->SQL.Add(on ? kActivar : kDesactivar);
        SQLChannel->ExecQuery();
        TRANSACTION_CHANNEL->Commit();
    } catch (const ibx::EIBError &) {
        if (TRANSACTION_CHANNEL->InTransaction()) TRANSACTION_CHANNEL->Rollback();
        throw;
    }
}

void TFIBBackup::acAutoBackupExecute(rtl::TObject *)
{
    Backup->Protocol = Server.empty() ? ibx::TProtocol::Local : ibx::TProtocol::TCP;
    Backup->BackupFile.Clear();
    Backup->BackupFile.Add(TargetFile);
    Backup->ServerName = Server;
    if (!Port.empty()) Backup->ServerName = Server + "/" + Port;
    Backup->DatabaseName = DbFile;
    runService(*Backup);
}

void TFIBBackup::runService(ibx::TIBBackupRestoreService &service)
{
    try {
        service.SetActive(true);
        if (OnServiceAttached) OnServiceAttached();
        service.ServiceStart();
        // Read to the end: the server has written the whole file only when its output ends.
        // A stop of the service gives the backup up between two lines.
        for (;;) {
            if (conServicio_ && ServerBackupStep::Stopping())
                throw EServiceStopping("the service is stopping: the backup of '" + DbFile + "' is given up");
            if (service.Eof()) break;
            StatusLines.push_back(service.GetNextLine());
            if (OnStatusLine) OnStatusLine(StatusLines.back());
        }
    } catch (...) {
        try {
            service.SetActive(false);
        } catch (const ibx::EIBError &) {
            // Dropped: the service's own error is the one to report.
        }
        throw;
    }
    service.SetActive(false);
}

namespace {

// The server's verbose line once it has made the new database: the old one is gone by then.
const char *const kDatabaseCreated = "created database ";

// This machine's name as a part of a file name: its first label, letters, digits and '-'.
std::string hostLabel()
{
    char buf[256] = {};
    std::string label;
    if (gethostname(buf, sizeof buf - 1) == 0)
        for (const char *c = buf; *c && *c != '.'; ++c)
            label += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '-';
    return label.empty() ? "equipo" : label;
}

// When process pid started, in seconds since the epoch (Linux's /proc).
std::optional<std::time_t> processStart(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const std::size_t paren = line.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(paren + 1));
    std::string field;
    // Field 22, the start in clock ticks after boot; the first after ')' is field 3.
    for (int i = 3; i <= 22 && fields >> field; ++i) {}
    if (!fields) return std::nullopt;
    std::ifstream procStat("/proc/stat");
    long long boot = -1;
    for (std::string l; std::getline(procStat, l);)
        if (l.rfind("btime ", 0) == 0) boot = std::stoll(l.substr(6));
    const long ticks = sysconf(_SC_CLK_TCK);
    if (boot < 0 || ticks <= 0) return std::nullopt;
    return static_cast<std::time_t>(boot + std::stoll(field) / ticks);
}

// Whether the process that made a scratch database at `made` may still run: a process of that
// pid that started no later.
bool restoreMayRun(long pid, std::time_t made)
{
    if (pid <= 0) return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    const std::optional<std::time_t> start = processStart(pid);
    return !start || *start <= made + 1; // a later start: the pid was given again
}

std::string megabytes(unsigned long long bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// Bytes a file takes on its disk.
unsigned long long footprint(const struct stat &st)
{
    return std::max<unsigned long long>(static_cast<unsigned long long>(st.st_size),
                                        static_cast<unsigned long long>(st.st_blocks) * 512ull);
}

// Which file stands under a name: a database dropped and made again may take the freed inode
// number, so its birth time tells them apart where the file system keeps one.
struct FileIdentity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t bornSec = 0;
    std::uint32_t bornNsec = 0;
    bool operator==(const FileIdentity &) const = default;
};

FileIdentity identityOf(const std::string &path)
{
    FileIdentity id;
    struct statx st{};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0) return id;
    id.exists = true;
    id.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    id.ino = st.stx_ino;
    if (st.stx_mask & STATX_BTIME) {
        id.bornSec = st.stx_btime.tv_sec;
        id.bornNsec = st.stx_btime.tv_nsec;
    }
    return id;
}

} // namespace

std::string TFIBBackup::scratchDatabaseFor(const std::string &target)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const rtl::TDateTimeParts local = rtl::DecodeDateTime(rtl::TimeToDateTime(seconds));
    char moment[64];
    std::snprintf(moment, sizeof moment, "%04d%02d%02d.%02d%02d%02d.%03d", local.Year, local.Month, local.Day,
                  local.Hour, local.Minute, local.Second, static_cast<int>(ms));
    return target + ".restauracion." + moment + "." + hostLabel() + "." + std::to_string(getpid()) + ".tmp";
}

bool TFIBBackup::restoreServerIsLocal() const
{
    if (Restore->Protocol == ibx::TProtocol::Local) return true;
    const std::string host = Restore->ServerName.substr(0, Restore->ServerName.find('/'));
    return host == "localhost" || host == "127.0.0.1";
}

void TFIBBackup::statusNote(const std::string &line)
{
    StatusLines.push_back(line);
    if (OnStatusLine) OnStatusLine(line);
}

void TFIBBackup::dropLeftScratchDatabases(const std::string &target)
{
    const std::string folder = rtl::ExtractFilePath(target);
    if (!restoreServerIsLocal() || folder.empty()) return;
    // <target>.restauracion.<yyyymmdd.HHmmss.zzz>.<host>.<pid>.tmp, and <target>.<pid>-<ms>.tmp
    // of earlier builds.
    static const std::regex named(R"(\.restauracion\.(\d{4})(\d\d)(\d\d)\.(\d\d)(\d\d)(\d\d)\.\d{3}\.([A-Za-z0-9-]+)\.(\d{1,9})\.tmp)");
    static const std::regex unnamed(R"(\.(\d{1,9})-(\d{10,15})\.tmp)");
    const std::string stem = rtl::ExtractFileName(target);
    std::vector<std::string> left;
    if (DIR *dir = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > stem.size() && name.compare(0, stem.size(), stem) == 0) left.push_back(name);
        }
        closedir(dir);
    }
    const std::string host = hostLabel();
    for (const std::string &name : left) {
        const std::string tail = name.substr(stem.size());
        std::smatch m;
        long pid = 0;
        std::time_t made = 0;
        std::string from = host;
        if (std::regex_match(tail, m, named)) {
            try {
                made = rtl::DateTimeToTime(rtl::EncodeDateTime(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]),
                                                               std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6])));
            } catch (const rtl::EConvertError &) {
                continue; // not a time: not a name of ours
            }
            from = m[7];
            pid = std::stol(m[8]);
        } else if (std::regex_match(tail, m, unnamed)) {
            pid = std::stol(m[1]);
            made = static_cast<std::time_t>(std::stoll(m[2]) / 1000);
        } else {
            continue;
        }
        // The server made these: a link or a folder of that name is not one of them.
        struct stat st{};
        const std::string path = folder + name;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (from != host) {
            statusNote("Se conserva la base de datos temporal de una restauración hecha desde otro equipo (" + from +
                       "): " + path);
        } else if (restoreMayRun(pid, made)) {
            statusNote("Se conserva la base de datos temporal de una restauración que sigue en marcha (proceso " +
                       std::to_string(pid) + "): " + path);
        } else if (dropDatabaseQuietly(path)) {
            statusNote("Se ha borrado la base de datos temporal de una restauración interrumpida: " + path);
        } else {
            statusNote("Se conserva la base de datos temporal de una restauración interrumpida, que el servidor no "
                       "deja borrar: " +
                       path);
        }
    }
}

std::string TFIBBackup::unseenFolderMessage(const std::string &target, int error) const
{
    const std::string folder = rtl::ExtractFilePath(target);
    std::string group = "del servidor de bases de datos";
    struct stat st{};
    if (stat(folder.c_str(), &st) == 0)
        if (const struct group *g = getgrgid(st.st_gid)) group = g->gr_name;
    return "no se puede restaurar en la carpeta " + folder + ": este usuario no puede examinarla (" +
           std::strerror(error) + "), y sin ella no se comprueba que haya sitio para reemplazar " + target +
           ", que se reemplaza la base de datos comprobada, ni qué bases de datos temporales (" + target +
           ".restauracion.*.tmp) dejaron allí restauraciones anteriores. Haga la restauración como un usuario del "
           "grupo " + group + " o como root. La base de datos sigue como estaba.";
}

void TFIBBackup::requireVisibleFolder(const std::string &target)
{
    const std::string folder = rtl::ExtractFilePath(target);
    if (!restoreServerIsLocal() || folder.empty()) return;
    // Listed (the scratch databases left behind) and searched (the sizes and the identity of
    // the files in it).
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        if (errno == ENOENT) return; // the server answers for a folder that is not there
        throw ibx::EIBError(unseenFolderMessage(target, errno));
    }
    struct stat st{};
    const bool searched =
        fstatat(dir, rtl::ExtractFileName(target).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno == ENOENT;
    const int error = errno;
    ::close(dir);
    if (!searched) throw ibx::EIBError(unseenFolderMessage(target, error));
}

void TFIBBackup::checkRoomForReplace(const std::string &scratch, const std::string &target)
{
    const std::string folder = rtl::ExtractFilePath(target);
    if (!restoreServerIsLocal() || folder.empty()) return;
    struct stat copy{}, dir{};
    struct statvfs disk{};
    // What cannot be seen from here is not replaced.
    if (stat(scratch.c_str(), &copy) != 0 || stat(folder.c_str(), &dir) != 0 || statvfs(folder.c_str(), &disk) != 0)
        throw ibx::EIBError(unseenFolderMessage(target, errno));
    unsigned long long room = static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
    // The server drops the old database before it writes the new one.
    struct stat old{};
    if (lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && old.st_nlink == 1 && old.st_dev == dir.st_dev)
        room += static_cast<unsigned long long>(old.st_blocks) * 512ull;
    const unsigned long long needed = footprint(copy);
    if (room >= needed) return;
    throw ibx::EIBError("no hay sitio para reemplazar " + target + ": la copia restaurada ocupa " + megabytes(needed) +
                        " y en su sistema de ficheros solo hay " + megabytes(room) +
                        " (contando la base de datos actual). La base de datos sigue como estaba.");
}

void TFIBBackup::restoreDatabase(const std::string &backupFile, const std::string &target,
                                 const std::function<void()> &beforeReplace)
{
    const ibx::TRestoreOptions options = Restore->Options;
    const bool verbose = Restore->Verbose;
    requireVisibleFolder(target);
    // The target as this restore found it, to tell another restore's replace from its own.
    const bool local = restoreServerIsLocal();
    const FileIdentity found = local ? identityOf(target) : FileIdentity{};
    dropLeftScratchDatabases(target);
    const std::string scratch = scratchDatabaseFor(target);
    // The server ends a restore from a truncated copy without an error, only its output stops
    // short of the closing line: the output is what tells a whole restore.
    Restore->Verbose = true;
    Restore->BackupFile.Clear();
    Restore->BackupFile.Add(backupFile);
    Restore->DatabaseName.Clear();
    Restore->DatabaseName.Add(scratch);
    // A new file: the restore that proves the copy replaces nothing.
    Restore->Options = {ibx::TRestoreOption::CreateNewDB};
    try {
        runWholeRestore();
        Restore->Options = options;
        checkRoomForReplace(scratch, target);
        if (beforeReplace) beforeReplace();
    } catch (...) {
        Restore->Options = options;
        Restore->Verbose = verbose;
        dropDatabaseQuietly(scratch);
        throw;
    }

    // The target as it is before the replace, to tell afterwards whether the server dropped it.
    const FileIdentity before = local ? identityOf(target) : FileIdentity{};
    Restore->DatabaseName.Clear();
    Restore->DatabaseName.Add(target);
    const std::size_t firstLine = StatusLines.size();
    try {
        runWholeRestore();
    } catch (const ibx::EIBError &e) {
        Restore->Verbose = verbose;
        // This restore replaced the target when its server says it made the new database, or
        // when the target it was about to replace is gone.
        bool created = false;
        for (std::size_t i = firstLine; i < StatusLines.size(); ++i)
            created = created || StatusLines[i].find(kDatabaseCreated) != std::string::npos;
        const FileIdentity after = local ? identityOf(target) : FileIdentity{};
        const bool replaced = created || (before.exists && !after.exists);
        // Another file under the target's name that this restore's server did not make: another
        // restore's, which is not dropped.
        const bool byAnother = !replaced && after.exists && !(after == found);
        std::string what;
        if (byAnother) {
            what = " (la base de datos " + target +
                   " fue reemplazada por otra restauración mientras se hacía esta, que no la ha tocado; la copia "
                   "restaurada por esta queda en " +
                   scratch + ")";
        } else if (!replaced) {
            what = " (la base de datos " + target + " sigue como estaba; la copia restaurada queda en " + scratch + ")";
        } else {
            // What the server wrote under the user's name is not the database: it goes.
            const bool dropped = dropDatabaseQuietly(target);
            struct stat left{};
            const bool gone = dropped || (local && lstat(target.c_str(), &left) != 0 && errno == ENOENT);
            what = gone ? ". La base de datos " + target +
                              " ya no existe: el servidor la borró para reemplazarla y no pudo acabar. La copia "
                              "restaurada entera está en " +
                              scratch + ": úsela en su lugar."
                        : ". La base de datos " + target +
                              " está a medias y no se debe usar: el servidor la borró para reemplazarla y no pudo "
                              "acabar. La copia restaurada entera está en " +
                              scratch + ": úsela en su lugar.";
        }
        throw ibx::EIBError(std::string(e.what()) + what, e.SQLCode(), e.IBErrorCode());
    }
    Restore->Verbose = verbose;
    dropDatabaseQuietly(scratch);
}

void TFIBBackup::runWholeRestore()
{
    const std::size_t first = StatusLines.size();
    runService(*Restore);
    for (std::size_t i = first; i < StatusLines.size(); ++i)
        if (StatusLines[i].find(kRestoreFinished) != std::string::npos) return;
    throw ibx::EIBError("la copia de seguridad está incompleta: el servidor no acabó de restaurarla");
}

bool TFIBBackup::dropDatabaseQuietly(const std::string &path)
{
    try {
        ibx::TIBDatabase db;
        db.DatabaseName = (Restore->Protocol == ibx::TProtocol::Local ? ibx::LocalServerPrefix()
                                                                       : Restore->ServerName + ":") +
                          path;
        for (int i = 0; i < Restore->Params.Count(); ++i) db.Params.Add(Restore->Params[i]);
        db.Open();
        db.DropDatabase();
        return true;
    } catch (const ibx::EIBError &) {
        // Dropped: a restore that failed early has created no database to drop.
        return false;
    }
}
