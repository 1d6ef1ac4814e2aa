/*
 * Makes and checks the service's own folders inside a shared folder. EsCarpetaPropia judges
 * ownership with lstat, so a link is never accepted. PreparaCarpetaPropia moves a foreign entry
 * aside with a rename that never overwrites, then creates the folder through creaPrivada. When
 * creation fails, its result falls back on who owns whatever is at the name. CreaCarpetaConModo
 * and CompruebaModoCarpeta make or check folders whose mode the caller gives. Both leave an
 * existing folder as it is and only report an unexpected mode.
 */
#include "CarpetaPropia.h"

#include "rtl/SafeFiles.h"
#include "rtl/SysUtils.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A name without a slash lies in the working directory. "/srv" gives "/", and "/srv/Log" gives
// "/srv".
std::string padreDe(const std::string &carpeta)
{
    const auto barra = carpeta.find_last_of('/');
    if (barra == std::string::npos) return ".";
    return barra == 0 ? "/" : carpeta.substr(0, barra);
}

// mkdir takes the set-group-ID folder's group and the umask's bits: the folder is made
// private first and given its group and mode through a handle, so no other account can
// enter it in between.
bool creaPrivada(const std::string &carpeta)
{
    if (::mkdir(carpeta.c_str(), 0700) != 0) return false;
    const int fd = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    (void)!::fchown(fd, static_cast<uid_t>(-1), ::getegid());
    // The set-group-ID bit makes entries created inside take this group. The group may read and
    // enter, and others get nothing.
    const bool ok = ::fchmod(fd, 02750) == 0;
    ::close(fd);
    return ok;
}

} // namespace

bool EsCarpetaPropia(const std::string &carpeta)
{
    struct stat st {}, padre {};
    if (::lstat(carpeta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid == 0 || st.st_uid == ::geteuid()) return true;
    return ::stat(padreDe(carpeta).c_str(), &padre) == 0 && st.st_uid == padre.st_uid;
}

bool PreparaCarpetaPropia(const std::string &carpeta, std::string *apartada)
{
    struct stat st {};
    if (::lstat(carpeta.c_str(), &st) == 0) {
        if (EsCarpetaPropia(carpeta)) return true;
        const std::string nombre = carpeta + ".ajena-" + rtl::RandomHex(8);
        // With RENAME_NOREPLACE the rename fails rather than replace an entry already at the new
        // name.
        if (::renameat2(AT_FDCWD, carpeta.c_str(), AT_FDCWD, nombre.c_str(), RENAME_NOREPLACE) != 0) return false;
        if (apartada) *apartada = nombre;
    } else if (errno == ENOENT) {
        const std::string padre = padreDe(carpeta);
        if (!rtl::DirectoryExists(padre)) rtl::ForceDirectories(padre);
    } else {
        return false;
    }
    // When mkdir fails, for example because something is at the name again, the answer rests on
    // who owns what is there now.
    return creaPrivada(carpeta) || EsCarpetaPropia(carpeta);
}

std::string CompruebaModoCarpeta(const std::string &carpeta, mode_t mode, std::initializer_list<mode_t> otros)
{
    struct stat st {};
    if (::lstat(carpeta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    // Only the permission, set-ID and sticky bits are compared, never the type bits.
    const mode_t tiene = st.st_mode & 07777;
    if (tiene == mode) return {};
    for (const mode_t otro : otros)
        if (tiene == otro) return {};
    char texto[64];
    // A 0755 folder checked against 02750 gives "tiene el modo 0755 y no 2750".
    std::snprintf(texto, sizeof texto, " tiene el modo %04o y no %04o: se deja como está", unsigned(tiene), unsigned(mode));
    return "La carpeta " + carpeta + texto;
}

std::string CreaCarpetaConModo(const std::string &carpeta, mode_t mode, std::initializer_list<mode_t> otros)
{
    // The new folder gets its mode through its descriptor, so the umask cannot narrow it.
    if (::mkdir(carpeta.c_str(), 0700) == 0) {
        const int fd = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::fchmod(fd, mode);
            ::close(fd);
        }
        return {};
    }
    // Any failure of mkdir leads to the check, which returns empty for a missing path or one that
    // is not a folder.
    return CompruebaModoCarpeta(carpeta, mode, otros);
}
