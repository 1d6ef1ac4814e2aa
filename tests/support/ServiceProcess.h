// The service executable run in a scratch tree, as systemd runs it: its known folders point
// into the tree, its settings file is written before the start, and the test talks to it
// through its trigger port and reads its log and configuration database back.
#pragma once

#include "indy/IdCoderUUE.h"
#include "rtl/SysUtils.h"
#include "support/FirebirdTestDb.h"
#include "support/Sandbox.h"
#include "support/ServiceLog.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace testing_support {

// Waits until cond holds or the time is up; the last answer of cond.
template <class F> bool WaitFor(F cond, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return cond();
}

// A TCP connection to address:port (-1 when refused).
inline int ConnectTo(const std::string &address, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const std::string &bytes)
{
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// A job row of the configuration database; passwords in plain text (stored UU-encoded).
struct JobRow {
    int id = 1;
    std::string bdPath, destino;
    std::string hora = "03:00:00";
    bool todosLosDias = false; // every weekday column "S"
    std::string semana;        // when set: 7 letters "S"/"N", Sunday to Saturday (wins over todosLosDias)
    bool comprimir = false;
    std::string passZip;
    bool ftp = false;
    std::string ftpHost, ftpUser, ftpPass;
    bool gdrive = false;
    std::string keyGdrive, tokenRefresh;
    bool aviso = false;
    std::string smtpHost = "127.0.0.1", mailUser, mailPass;
    int mailPort = -1;
    bool mailTls = true;
    int mantener = 0;
};

class ServiceProcess {
public:
    // root: the scratch tree (the common application-data folder); address: where its
    // listeners bind, a loopback address of the test's own so that its fixed ports are free.
    ServiceProcess(std::string root, std::string address) : root_(std::move(root)), address_(std::move(address)) {}
    ~ServiceProcess()
    {
        CloseTriggers();
        CloseConfig();
        Kill();
    }

    std::string Base() const { return root_ + "/Talvor Informatica/Zoziruzuv"; }
    std::string LogPath() const { return Base() + "/Log/Modulo Respaldo.log"; }
    std::string ConfigPath() const { return Base() + "/data/RESPALDOS.SISTEMA.FDB"; }
    const std::string &Address() const { return address_; }
    pid_t Pid() const { return pid_; }
    int DatabasePort = 3050;

    // Lines for section "Configuracion" besides the port and the listen address.
    void Settings(const std::string &lines) { settings_ = lines; }

    // Runs the executable under another account (the caller is root): uid, gid and the
    // supplementary groups. The scratch tree passes to the account at the start.
    void RunAs(uid_t uid, gid_t gid, std::vector<gid_t> groups = {})
    {
        account_ = Account{uid, gid, std::move(groups)};
    }

    // Limits on open files the executable starts with (soft, hard); none: the test's own.
    std::optional<std::pair<rlim_t, rlim_t>> FileLimit;

    // Starts the executable and waits until its trigger port answers.
    bool Start()
    {
        WriteFile(Base() + "/Zoziruzuv.ini", "[Configuracion]\nPuerto BD=" + std::to_string(DatabasePort) +
                                                   "\nDireccion escucha=" + address_ + "\n" + settings_);
        if (account_) HandTreeOver(account_->uid);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("COMMON_APPDATA_DIR", root_.c_str(), 1);
            setenv("STAGING_DIR", (root_ + "/staging").c_str(), 1);
            if (FileLimit) {
                const rlimit limit{FileLimit->first, FileLimit->second};
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
            }
            if (account_ && (setgroups(account_->groups.size(), account_->groups.data()) != 0 ||
                             setgid(account_->gid) != 0 || setuid(account_->uid) != 0))
                _exit(126);
            execl(SERVICE_EXECUTABLE, SERVICE_EXECUTABLE, static_cast<char *>(nullptr));
            _exit(127);
        }
        return WaitFor([this] { return Answers() || !Running(); }) && Answers();
    }

    bool Answers() const
    {
        const int fd = ConnectTo(address_, 50003);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }
    bool Running()
    {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            pid_ = -1;
            return false;
        }
        return true;
    }
    // SIGTERM and the exit code (-1 when a signal ended it).
    int Stop()
    {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    void Kill()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
    }

    // Peak resident memory of the process so far, in KiB (VmHWM).
    long PeakRssKiB() const
    {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
        return -1;
    }

    std::vector<LogLine> Log(std::size_t from = 0) const { return ReadLog(LogPath(), from); }
    bool Logged(const LogLine &line, std::size_t from = 0) const
    {
        for (const LogLine &l : Log(from))
            if (l == line) return true;
        return false;
    }

    // The configuration database, opened through the service's server (never dropped: it
    // is the service's).
    struct ConfigDb {
        ibx::TIBDatabase Db;
        ibx::TIBTransaction Tr;
        void Run(const std::string &script) { RunScript(Db, Tr, script); }
    };
    ConfigDb &Config()
    {
        if (!config_) {
            config_ = std::make_unique<ConfigDb>();
            config_->Db.DatabaseName = Connection(ConfigPath());
            config_->Db.Params.Add("user_name=SYSDBA");
            config_->Db.Params.Add("password=" + SysdbaPassword());
            config_->Tr.SetDefaultDatabase(&config_->Db);
            config_->Db.SetDefaultTransaction(&config_->Tr);
            config_->Db.Open();
        }
        return *config_;
    }
    void CloseConfig()
    {
        if (!config_) return;
        try {
            if (config_->Tr.InTransaction()) config_->Tr.Rollback();
            config_->Db.Close();
        } catch (const std::exception &) {
            // A connection to a server that went away: dropped with the object.
        }
        config_.reset();
    }
    std::string Connection(const std::string &path) const
    {
        return "127.0.0.1/" + std::to_string(DatabasePort) + ":" + path;
    }

    void Insert(const JobRow &j)
    {
        indy::TIdEncoderUUE uu;
        auto sn = [](bool b) { return std::string(b ? "'S'" : "'N'"); };
        auto q = [](const std::string &s) {
            std::string out = "'";
            for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
            return out + "'";
        };
        const std::string dia = sn(j.todosLosDias);
        // Sunday (0) to Saturday (6).
        auto col = [&](int d) { return j.semana.size() == 7 ? "'" + j.semana.substr(d, 1) + "'" : dia; };
        Config().Run("INSERT INTO RESPALDO (ID, NOMBRE_BD, IP_SERVIDOR, BD_PATH, BD_PATH_DESTINO, HORA_RESPALDO,"
                     " COMPRIMIR, PASS_COMPRIMIR, FTP, FTP_USER, FTP_PASS, FTP_HOST, FTP_PORT, FTP_PASIVO, FTP_TLS, AVISO_EMAIL,"
                     " EMAIL_DESTINO, DIR_REMITENTE, SERVIDOR_SMTP, USUARIO_EMAIL, PASS_EMAIL, TLS, PUERTO_EMAIL,"
                     " SMTP_VERSIONSSL, LUNES, MARTES, MIERCOLES, JUEVES, VIERNES, SABADO, DOMINGO, GDRIVE,"
                     " KEY_GDRIVE, TOKEN_REFRESH, NUMCOPIAS_A_MANTENER, PATH_UNC, ACTIVO) VALUES (" +
                     std::to_string(j.id) + ", 'Empresa', '127.0.0.1', " + q(j.bdPath) + ", " + q(j.destino) + ", " +
                     q(j.hora) + ", " + sn(j.comprimir) + ", " + q(j.passZip.empty() ? "" : uu.EncodeString(j.passZip)) + ", " + sn(j.ftp) + ", " + q(j.ftpUser) + ", " +
                     q(j.ftpPass.empty() ? "" : uu.EncodeString(j.ftpPass)) + ", " + q(j.ftpHost) + ", 21, 'N', 'N', " +
                     sn(j.aviso) + ", 'gerencia@cliente.test', 'copias@talvor.test', " + q(j.smtpHost) + ", " +
                     q(j.mailUser) + ", " + q(j.mailPass.empty() ? "" : uu.EncodeString(j.mailPass)) + ", " +
                     sn(j.mailTls) + ", " + std::to_string(j.mailPort) + ", 5, " + col(1) + ", " + col(2) + ", " + col(3) +
                     ", " + col(4) + ", " + col(5) + ", " + col(6) + ", " + col(0) + ", " + sn(j.gdrive) + ", " + q(j.keyGdrive) +
                     ", " + q(j.tokenRefresh) + ", " + std::to_string(j.mantener) + ", 'N', 'S');\n");
    }

    // "NOMBRE_ARCHIVO|CON_ERRORES|GDRIVE_ID" of the job's history rows, oldest first.
    std::vector<std::string> History(int id)
    {
        std::vector<std::string> rows;
        ibx::TIBTransaction tr;
        tr.SetDefaultDatabase(&Config().Db);
        ibx::TIBQuery q;
        q.SetDatabase(&Config().Db);
        q.SetTransaction(&tr);
        q.SQL.Add("SELECT NOMBRE_ARCHIVO || '|' || CON_ERRORES || '|' || COALESCE(GDRIVE_ID, '') FROM "
                  "HISTORIAL_RESPALDO WHERE ID = " + std::to_string(id) + " ORDER BY NOMBRE_ARCHIVO");
        q.Open();
        for (; !q.Eof(); q.Next()) rows.push_back(q.Fields(0).AsString());
        q.Close();
        tr.Commit();
        return rows;
    }
    // Waits for `count` runs of the job to be recorded in full (a run's row is written when
    // its name is claimed and completed, drive identifier and all, at its end); every row of
    // the job.
    std::vector<std::string> WaitForHistory(int id, std::size_t count,
                                            std::chrono::milliseconds limit = std::chrono::seconds(90))
    {
        std::vector<std::string> rows;
        WaitFor([&] {
            rows = History(id);
            return Count("SELECT COUNT(*) FROM HISTORIAL_RESPALDO WHERE GDRIVE_ID IS NOT NULL AND ID = " +
                         std::to_string(id)) >= count;
        }, limit);
        return rows;
    }
    // The first column of the first row of a query, as a number.
    std::size_t Count(const std::string &sql)
    {
        ibx::TIBTransaction tr;
        tr.SetDefaultDatabase(&Config().Db);
        ibx::TIBQuery q;
        q.SetDatabase(&Config().Db);
        q.SetTransaction(&tr);
        q.SQL.Add(sql);
        q.Open();
        const auto n = static_cast<std::size_t>(q.Fields(0).AsInteger());
        q.Close();
        tr.Commit();
        return n;
    }

    // Sends the job's identifier as one trigger line on a connection of its own, which stays
    // open until the test ends (closing it would write one more log line) or until the service
    // closes it, 30 s after its run, for sending no further line.
    bool Trigger(int id)
    {
        const int fd = ConnectTo(address_, 50003);
        if (fd < 0) return false;
        triggers_.push_back(fd);
        return SendAll(fd, std::to_string(id) + "\n");
    }
    void CloseTriggers()
    {
        for (int fd : triggers_) close(fd);
        triggers_.clear();
    }

private:
    struct Account {
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
    };
    // The tree's owner becomes uid (groups stay); links are not followed.
    void HandTreeOver(uid_t uid) const
    {
        namespace fs = std::filesystem;
        const gid_t keep = static_cast<gid_t>(-1);
        (void)!lchown(root_.c_str(), uid, keep);
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            (void)!lchown(it->path().c_str(), uid, keep);
    }

    std::string root_, address_, settings_;
    std::optional<Account> account_;
    pid_t pid_ = -1;
    int status_ = 0;
    std::unique_ptr<ConfigDb> config_;
    std::vector<int> triggers_;
};

// The source database of a job on the server at port: the application's "CONFIG" table and
// `kib` KiB of random (incompressible) rows, so that its backup and zip take that much room.
inline std::unique_ptr<TestDatabase> SourceDatabase(const std::string &folder, int port, int kib)
{
    ShareWithServer(folder);
    const std::string path = folder + "/EMPRESA.FDB";
    const std::string name = port == 3050 ? path : "127.0.0.1/" + std::to_string(port) + ":" + path;
    auto db = std::make_unique<TestDatabase>(
        name, "CREATE TABLE CONFIG (SECTION VARCHAR(150) NOT NULL, OPTIONNAME VARCHAR(150) NOT NULL,"
              " OPTIONVALUE VARCHAR(500), PRIMARY KEY (SECTION, OPTIONNAME));\n"
              "CREATE TABLE RELLENO (DATOS VARCHAR(1024) CHARACTER SET OCTETS);\nCOMMIT;\n"
              "INSERT INTO CONFIG VALUES ('General', 'ChannelManagerActivo', 'TRUE');\n");
    // 1 KiB rows of 64 random UUIDs each, in one statement (a block: no script splitting).
    if (kib > 0) {
        ibx::TIBSQL sql;
        sql.SetDatabase(&db->Db);
        sql.SetTransaction(&db->Tr);
        sql.ParamCheck = false; // ":s" is the block's variable
        sql.SQL.Add("EXECUTE BLOCK AS DECLARE i INTEGER = 0; DECLARE j INTEGER; DECLARE s VARCHAR(1024) CHARACTER SET "
                    "OCTETS; BEGIN WHILE (i < " + std::to_string(kib) + ") DO BEGIN s = ''; j = 0; WHILE (j < 64) DO "
                    "BEGIN s = s || GEN_UUID(); j = j + 1; END INSERT INTO RELLENO VALUES (:s); i = i + 1; END END");
        db->Tr.StartTransaction();
        sql.ExecQuery();
        db->Tr.Commit();
    }
    return db;
}

} // namespace testing_support
