#include "NotaChannelManager.h"

#include "uFIBBackup.h"
#include "uRespaldoData.h"
#include "uVistaPaths.h"

#include "rtl/SafeFiles.h"
#include "rtl/SysUtils.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const kPrefijo = "ChannelManagerActivo.";
const char *const kSufijo = ".pendiente";
// A connection name is a path and a host: a note longer than this is no note of ours.
constexpr std::size_t kTamanoMaximo = 8192;

// Notes of this process's runs that are still inside their server backup.
std::mutex vivasMutex;
std::set<std::string> vivas;
// One pass over the notes at a time.
std::mutex pasadaMutex;

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor()
    {
        if (fd >= 0) close(fd);
    }
};

int abreCarpeta()
{
    const std::string carpeta = CarpetaNotasChannelManager();
    int fd = open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The service makes its folder at start; a process that did not (a test) gets it here.
    if (fd < 0 && errno == ENOENT && rtl::ForceDirectories(carpeta))
        fd = open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw rtl::Exception("unable to open the folder '" + carpeta + "': " + std::strerror(errno));
    return fd;
}

std::string nombreNuevo() { return kPrefijo + rtl::RandomHex(16) + kSufijo; }

bool esNota(const std::string &nombre)
{
    const std::string p = kPrefijo, s = kSufijo;
    return nombre.size() > p.size() + s.size() && nombre.compare(0, p.size(), p) == 0 &&
           nombre.compare(nombre.size() - s.size(), s.size(), s) == 0;
}

struct Nota {
    bool nuestra = false; // a regular file of this account
    std::string base;     // the database; empty for a note cut short
};

Nota leeNota(int carpeta, const std::string &nombre)
{
    const rtl::RegularFile abierto = rtl::OpenRegularFileAt(carpeta, nombre);
    Descriptor f(abierto.fd);
    const struct stat &st = abierto.st;
    if (f.fd < 0 || st.st_uid != geteuid() || st.st_nlink != 1 || static_cast<std::size_t>(st.st_size) > kTamanoMaximo)
        return {};
    Nota nota{true, {}};
    std::string texto(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t leido = 0;
    while (leido < texto.size()) {
        const ssize_t n = read(f.fd, texto.data() + leido, texto.size() - leido);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        leido += static_cast<std::size_t>(n);
    }
    // A note cut short was never synced, so the option was never switched off after it.
    if (texto.empty() || texto.back() != '\n') return nota;
    texto.pop_back();
    nota.base = texto;
    return nota;
}

} // namespace

std::string CarpetaNotasChannelManager()
{
    return GetVistaPaths()->CommonAppDataPath() + "/Talvor Informatica/Zoziruzuv";
}

NotaChannelManager::~NotaChannelManager()
{
    std::lock_guard lock(mutex_);
    if (nombre_.empty()) return;
    std::lock_guard vivasLock(vivasMutex);
    vivas.erase(nombre_);
}

void NotaChannelManager::Escribir(const std::string &databaseName)
{
    std::lock_guard lock(mutex_);
    Descriptor carpeta(abreCarpeta());
    const std::string texto = databaseName + "\n";
    std::lock_guard vivasLock(vivasMutex);
    for (;;) {
        const std::string nombre = nombreNuevo();
        Descriptor f(openat(carpeta.fd, nombre.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (f.fd < 0 && errno == EEXIST) continue;
        if (f.fd < 0) throw rtl::Exception("unable to write the note '" + nombre + "': " + std::strerror(errno));
        (void)!fchmod(f.fd, 0600);
        vivas.insert(nombre);
        nombre_ = nombre;
        const bool escrita = write(f.fd, texto.data(), texto.size()) == static_cast<ssize_t>(texto.size()) &&
                             fsync(f.fd) == 0;
        const int error = errno;
        const bool cerrada = close(f.fd) == 0;
        f.fd = -1;
        if (!escrita || !cerrada || fsync(carpeta.fd) != 0) {
            unlinkat(carpeta.fd, nombre.c_str(), 0);
            vivas.erase(nombre);
            nombre_.clear();
            throw rtl::Exception("unable to write the note '" + nombre + "': " + std::strerror(escrita ? errno : error));
        }
        return;
    }
}

void NotaChannelManager::Borrar()
{
    std::lock_guard lock(mutex_);
    if (nombre_.empty()) return;
    try {
        Descriptor carpeta(abreCarpeta());
        if (unlinkat(carpeta.fd, nombre_.c_str(), 0) == 0 || errno == ENOENT) fsync(carpeta.fd);
    } catch (const rtl::Exception &) {
        // Dropped: a note left behind only switches an option on that is on already.
    }
    std::lock_guard vivasLock(vivasMutex);
    vivas.erase(nombre_);
    nombre_.clear();
}

int ReactivarChannelManagerPendientes()
{
    std::lock_guard pasada(pasadaMutex);
    int borradas = 0;
    try {
        Descriptor carpeta(abreCarpeta());
        std::vector<std::string> pendientes;
        {
            // Held while the folder is read: a run adds its note's name here before the file exists.
            std::lock_guard vivasLock(vivasMutex);
            DIR *dir = fdopendir(dup(carpeta.fd));
            if (!dir) return 0;
            while (const dirent *e = readdir(dir))
                if (esNota(e->d_name) && !vivas.count(e->d_name)) pendientes.push_back(e->d_name);
            closedir(dir);
        }
        rtl::TStringList parametros;
        parametros.Add("user_name=sysdba");
        parametros.Add("password=" + passwordBD());
        for (const std::string &nombre : pendientes) {
            const Nota nota = leeNota(carpeta.fd, nombre);
            if (!nota.nuestra) continue;
            if (!nota.base.empty()) try {
                    activarOpcionAparte(nota.base, parametros);
                } catch (const std::exception &) {
                    continue; // Dropped: the note stays for the next start or run.
                }
            if (unlinkat(carpeta.fd, nombre.c_str(), 0) == 0) ++borradas;
        }
        if (borradas) fsync(carpeta.fd);
    } catch (const std::exception &) {
        // Dropped: the notes stay for the next try.
    }
    return borradas;
}
