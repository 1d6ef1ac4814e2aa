#include "BloqueoServicio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *const kFicheroBloqueo = "TalvorModuloRespaldo.lock";

namespace {

// Never closed: closing any descriptor of the file would drop the process's lock.
int bloqueo = -1;

std::string falla(const std::string &fichero, int error)
{
    return "unable to lock '" + fichero + "': " + std::strerror(error);
}

} // namespace

std::string TomaBloqueoServicio(const std::string &carpetaLog, const std::string &carpetaServicio)
{
    if (bloqueo >= 0) return {};
    const std::string fichero = carpetaLog + "/" + kFicheroBloqueo;
    int fd = ::open(fichero.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        (void)!::fchmod(fd, 0600);
    else if (errno == EEXIST)
        fd = ::open(fichero.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return falla(fichero, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return falla(fichero, EINVAL);
    }
    // A record lock (not flock): the kernel names the process that holds it. The holder may end
    // between the two calls; then the lock is free and is taken on the next round.
    for (int intento = 0; intento < 10; ++intento) {
        struct flock toma {};
        toma.l_type = F_WRLCK;
        toma.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &toma) == 0) {
            bloqueo = fd;
            return {};
        }
        const int error = errno;
        if (error != EACCES && error != EAGAIN) {
            ::close(fd);
            return falla(fichero, error);
        }
        struct flock quien {};
        quien.l_type = F_WRLCK;
        quien.l_whence = SEEK_SET;
        if (::fcntl(fd, F_GETLK, &quien) == 0 && quien.l_type != F_UNLCK) {
            ::close(fd);
            return "the service already runs for " + carpetaServicio + ": process " + std::to_string(quien.l_pid);
        }
    }
    ::close(fd);
    return falla(fichero, EAGAIN);
}
