#include "ServicioSystemd.h"
#include "TCopiaSeguridad.h"

#include "uRespaldoServerContainer.h"
#include "uVistaPaths.h"

#include "rtl/SysUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

const char *const kUnidad = "TalvorModuloRespaldo.service";
const char *const kGrupoUsuarios = "talvor";

bool redirigida() { return std::getenv("SYSTEMD_UNIT_DIR") && *std::getenv("SYSTEMD_UNIT_DIR"); }

bool systemdActivo() { return fs::exists("/run/systemd/system"); }

// Runs a program (no shell) and waits for it; true when it exits with 0.
bool ejecutar(const std::vector<std::string> &argumentos)
{
    std::vector<char *> argv;
    for (const auto &a : argumentos) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int estado = 0;
    while (waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(estado) && WEXITSTATUS(estado) == 0;
}

// A value for ExecStart: quoted, with the characters systemd treats specially escaped.
std::string comillas(const std::string &texto)
{
    std::string out = "\"";
    for (char c : texto) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

// The account the unit runs under, in group firebird so that it can read the backups the
// database server writes and reach the configuration database's folder.
void creaCuenta()
{
    if (getpwnam(TTalvorModuloRespaldo::kServiceStartName)) return;
    if (!getgrnam("firebird")) throw std::runtime_error("group 'firebird' not found: install the Firebird server first");
    if (!ejecutar({"useradd", "--system", "--gid", "firebird", "--home-dir", "/nonexistent", "--no-create-home",
                   "--shell", "/usr/sbin/nologin", "--comment", TTalvorModuloRespaldo::kDescription,
                   TTalvorModuloRespaldo::kServiceStartName}))
        throw std::runtime_error(std::string("unable to create the account '") +
                                 TTalvorModuloRespaldo::kServiceStartName + "'");
}

// The group of the product's desktop users.
gid_t creaGrupo()
{
    if (!getgrnam(kGrupoUsuarios) && !ejecutar({"groupadd", "--system", kGrupoUsuarios}))
        throw std::runtime_error(std::string("unable to create the group '") + kGrupoUsuarios + "'");
    const group *g = getgrnam(kGrupoUsuarios);
    if (!g) throw std::runtime_error(std::string("group '") + kGrupoUsuarios + "' not found");
    return g->gr_gid;
}

// The folders and files that the service writes were made by this (root) process: they pass
// to the account. The "data" folder stays the database server's.
void entregaCarpetas(gid_t usuarios)
{
    const passwd *cuenta = getpwnam(TTalvorModuloRespaldo::kServiceStartName);
    if (!cuenta) return;
    const std::string base = GetVistaPaths()->CommonAppDataPath() + "/Talvor Informatica/Zoziruzuv";
    // Only what this process made: a second name of another file (a hard link planted while a
    // folder was open to others) is left as it is.
    auto entrega = [cuenta](const fs::path &p) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || st.st_uid != 0 || (!S_ISDIR(st.st_mode) && st.st_nlink != 1)) return;
        (void)!lchown(p.c_str(), cuenta->pw_uid, cuenta->pw_gid);
    };
    entrega(fs::path(base).parent_path());
    // Created before the folder is opened to the group, so that no user can take its name.
    const std::string ajustes = base + "/Zoziruzuv.ini";
    if (const int fd = ::open(ajustes.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640); fd >= 0) {
        (void)!::fchmod(fd, 0640);
        ::close(fd);
    }
    for (const char *sub : {"Log", "Copias de seguridad", "Temp"}) {
        std::error_code ec;
        const fs::path carpeta = fs::path(base) / sub;
        if (!fs::exists(carpeta, ec)) continue;
        entrega(carpeta);
        for (const auto &f : fs::recursive_directory_iterator(carpeta, ec)) entrega(f.path());
    }
    for (const auto &f : fs::directory_iterator(base)) {
        std::error_code ec;
        if (f.is_regular_file(ec)) entrega(f.path());
    }
    compartirCarpetaComun(base, cuenta->pw_uid, usuarios);
}

} // namespace

void preparaCarpetasServidas(const std::string &base, uid_t propietario, gid_t grupo)
{
    auto rechaza = [](const std::string &p, const std::string &por) {
        throw std::runtime_error("'" + p + "' " + por + ": it was not made by the install; remove it, then install again");
    };
    // What the service writes, and the pages its authorization form serves: no other account
    // may have made them first, nor keep a way to write into them.
    for (const char *sub : {"html_docs", "Log", "Copias de seguridad", "Temp", "data"}) {
        const std::string carpeta = base + "/" + sub;
        if (std::string(sub) == "html_docs" && mkdir(carpeta.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("unable to create '" + carpeta + "': " + std::strerror(errno));
        struct stat st {};
        if (lstat(carpeta.c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode)) rechaza(carpeta, "is not a folder");
        if (st.st_uid != 0 && st.st_uid != propietario)
            rechaza(carpeta, "belongs to another account (uid " + std::to_string(st.st_uid) + ")");
        const int fd = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("unable to open '" + carpeta + "': " + std::strerror(errno));
        // Every user's form reads the pages; the database server's group keeps its write bit
        // on "data" and "Temp".
        const mode_t quita = S_IWOTH | (st.st_gid == grupo ? S_IWGRP : 0);
        const mode_t modo = std::string(sub) == "html_docs" ? 0755 : (st.st_mode & 07777 & ~quita);
        const bool ok = fchmod(fd, modo) == 0;
        ::close(fd);
        if (!ok) throw std::runtime_error("unable to protect '" + carpeta + "': " + std::strerror(errno));
    }
}

void compartirCarpetaComun(const std::string &base, uid_t propietario, gid_t grupo)
{
    auto falla = [](const std::string &p) {
        throw std::runtime_error("unable to share '" + p + "': " + std::strerror(errno));
    };
    preparaCarpetasServidas(base, propietario, grupo);
    // Set-group-ID: what users make here belongs to the group. Sticky: each entry can be
    // removed or renamed only by its owner, so the service's own files and folders (its
    // settings, "Log", "data") stay as they are.
    if (lchown(base.c_str(), propietario, grupo) != 0 || chmod(base.c_str(), 03775) != 0) falla(base);
    // The picture cache: every user adds her fitted pictures, and sticky, so that only the
    // owner of a file can replace or remove it.
    const std::string cache = base + "/pics_cache";
    if (mkdir(cache.c_str(), 03775) != 0 && errno != EEXIST) falla(cache);
    // Users may have made these names already: only a real folder and real files are taken,
    // never what a link points to.
    const int carpeta = ::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (carpeta < 0) falla(cache);
    const bool compartida = fchown(carpeta, propietario, grupo) == 0 && fchmod(carpeta, 03775) == 0;
    ::close(carpeta);
    if (!compartida) falla(cache);
    // The display's files are rewritten in place by every user, so they are made here, where
    // their owner cannot be a user.
    for (const char *nombre : {"DEC.ini", "display.log"}) {
        const std::string fichero = base + "/" + nombre;
        const int fd = ::open(fichero.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0664);
        if (fd < 0) falla(fichero);
        struct stat st {};
        const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fchown(fd, propietario, grupo) == 0 &&
                        fchmod(fd, 0664) == 0;
        ::close(fd);
        if (!ok) falla(fichero);
    }
}

namespace {

// The credentials an account runs with: its own when it exists, else those that creaCuenta
// gives the service's (group firebird, no other group, a user that owns none of paths).
struct Credenciales {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> grupos;
};

Credenciales credencialesDeCuenta(const char *nombre, const std::vector<std::string> &paths)
{
    if (const passwd *cuenta = getpwnam(nombre)) {
        Credenciales c{cuenta->pw_uid, cuenta->pw_gid, {}};
        int n = 64;
        std::vector<gid_t> grupos(static_cast<std::size_t>(n));
        while (getgrouplist(cuenta->pw_name, cuenta->pw_gid, grupos.data(), &n) < 0)
            grupos.resize(static_cast<std::size_t>(n));
        grupos.resize(static_cast<std::size_t>(n));
        c.grupos = grupos;
        return c;
    }
    const group *firebird = getgrnam("firebird");
    if (!firebird) throw std::runtime_error("group 'firebird' not found: install the Firebird server first");
    auto poseeAlguno = [&paths](uid_t uid) {
        for (const std::string &p : paths) {
            struct stat st {};
            if (stat(p.c_str(), &st) == 0 && st.st_uid == uid) return true;
        }
        return false;
    };
    uid_t uid = 65533;
    while (poseeAlguno(uid)) --uid;
    return {uid, firebird->gr_gid, {firebird->gr_gid}};
}

} // namespace

void compruebaEjecutableDeCuenta(const std::string &ejecutable, const char *nombre)
{
    if (geteuid() != 0) return;
    if (!nombre) nombre = TTalvorModuloRespaldo::kServiceStartName;
    // "/", each folder below it, then the file: the first the account cannot pass is named.
    std::vector<std::string> paths{"/"};
    for (std::size_t barra = ejecutable.find('/', 1); barra != std::string::npos; barra = ejecutable.find('/', barra + 1))
        paths.push_back(ejecutable.substr(0, barra));
    paths.push_back(ejecutable);
    const Credenciales c = credencialesDeCuenta(nombre, paths);

    // The kernel's own answer (modes, ACLs, noexec mounts) for the account: asked from a
    // child that takes its credentials. Only system calls run there.
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        if (setgroups(c.grupos.size(), c.grupos.data()) != 0 || setresgid(c.gid, c.gid, c.gid) != 0 ||
            setresuid(c.uid, c.uid, c.uid) != 0)
            _exit(255);
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (access(paths[i].c_str(), X_OK) != 0) _exit(static_cast<int>(i < 253 ? i : 253));
        _exit(254);
    }
    int estado = 0;
    while (waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
    }
    const int salida = WIFEXITED(estado) ? WEXITSTATUS(estado) : 255;
    if (salida == 254) {
        struct stat st {};
        if (stat(ejecutable.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return;
    }
    if (salida == 255) throw std::runtime_error("unable to take the credentials of the account to check '" + ejecutable + "'");
    const std::string cuenta = nombre;
    const std::string causa = salida == 254 ? "it is not a regular file"
                              : static_cast<std::size_t>(salida) + 1 == paths.size()
                                  ? "the file is not executable for that account"
                                  : "the folder '" + paths[static_cast<std::size_t>(salida)] +
                                        "' is not searchable for that account";
    throw std::runtime_error("the account '" + cuenta + "' cannot run '" + ejecutable + "': " + causa +
                             ". Install the executable into a system folder (cmake --install build puts it in "
                             "/usr/local/sbin) and run --install from there");
}

std::string carpetaUnidad() { return redirigida() ? std::getenv("SYSTEMD_UNIT_DIR") : "/etc/systemd/system"; }

std::string textoUnidad(const std::string &ejecutable)
{
    std::string t;
    t += "[Unit]\n";
    t += std::string("Description=") + TTalvorModuloRespaldo::kDescription + "\n";
    t += "Wants=network-online.target\n";
    t += "After=network-online.target firebird3.0.service\n";
    t += "\n[Service]\n";
    t += "Type=simple\n";
    t += "ExecStart=" + comillas(ejecutable) + "\n";
    t += std::string("User=") + TTalvorModuloRespaldo::kServiceStartName + "\n";
    t += "Group=firebird\n";
    // Backup files and zips stay readable by group firebird, hidden from everyone else.
    t += "UMask=0007\n";
    t += "KillMode=mixed\n";
    // A stop waits up to 10 s for runs inside their server backup to switch the backed-up
    // database's option back on, then switches it on itself.
    t += "TimeoutStopSec=30\n";
    t += "Restart=on-failure\n";
    t += "RestartSec=10\n";
    t += "\n[Install]\n";
    t += "WantedBy=multi-user.target\n";
    return t;
}

void instalarServicio(const std::string &ejecutable)
{
    compruebaEjecutableDeCuenta(ejecutable);
    const std::string carpeta = carpetaUnidad();
    const std::string destino = carpeta + "/" + kUnidad;
    const std::string temporal = destino + ".tmp";
    {
        std::ofstream out(temporal, std::ios::binary | std::ios::trunc);
        out << textoUnidad(ejecutable);
        out.close();
        if (!out || ::chmod(temporal.c_str(), 0644) != 0) throw std::runtime_error("unable to write '" + temporal + "'");
    }
    if (std::rename(temporal.c_str(), destino.c_str()) != 0)
        throw std::runtime_error("unable to write '" + destino + "': " + std::strerror(errno));
    std::printf("%s written\n", destino.c_str());
    if (redirigida()) return;
    preparaCuenta();
    if (systemdActivo()) {
        ejecutar({"systemctl", "daemon-reload"});
        if (!ejecutar({"systemctl", "enable", kUnidad})) throw std::runtime_error("systemctl enable failed");
    }
}

void preparaCuenta()
{
    creaCuenta();
    (void)PreparaCarpetaStaging();
    entregaCarpetas(creaGrupo());
}

void desinstalarServicio()
{
    const std::string destino = carpetaUnidad() + "/" + kUnidad;
    if (!redirigida() && systemdActivo()) ejecutar({"systemctl", "disable", "--now", kUnidad});
    if (std::remove(destino.c_str()) != 0 && errno != ENOENT)
        throw std::runtime_error("unable to remove '" + destino + "': " + std::strerror(errno));
    std::printf("%s removed\n", destino.c_str());
    if (!redirigida() && systemdActivo()) ejecutar({"systemctl", "daemon-reload"});
}
