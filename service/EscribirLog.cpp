// The service log: fixed 500-byte lines in the ANSI code page, rotated past 20,000,000 bytes.
#include "uRespaldoData.h"

#include "rtl/CodePage.h"
#include "rtl/SafeFiles.h"
#include "rtl/DateUtils.h"
#include "rtl/SysUtils.h"

#include <atomic>
#include <ctime>
#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t kTamanoMaximoLog = 20000000;
constexpr size_t kAnchoTexto = 498;
constexpr int kFlagsLog = O_WRONLY | O_APPEND | O_DSYNC | O_NOFOLLOW | O_CLOEXEC;

// "%s, %d, %s" (and the header's "%s, %d, %s, %s, %s") built by concatenation, so that a
// message holding a NUL byte is kept whole.
std::string formatea(const std::string &hora, int level, std::initializer_list<std::string> partes)
{
    std::string texto = hora + ", " + std::to_string(level);
    for (const std::string &parte : partes) texto += ", " + parte;
    return texto;
}

// ANSI bytes padded with blanks or cut to 498, then CR LF. Control characters inside (line
// breaks, tabs, NUL, DEL) are written as blanks, so that each record is one line to line tools.
std::string lineaFija(const std::string &texto)
{
    std::string line = rtl::Utf8ToAnsi(texto);
    for (char &c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    line.resize(kAnchoTexto, ' ');
    return line + "\r\n";
}

std::uint32_t tamanoFichero(int handle)
{
    struct stat st {};
    if (handle < 0 || fstat(handle, &st) != 0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(st.st_size); // low 32 bits only
}

// Neither the log nor the copy is reached through a link; the copy replaces the day's copy
// whole, or leaves it as it was.
bool copiaFichero(const std::string &from, const std::string &to)
{
    try {
        rtl::CopyRegularFile(from, to);
        return true;
    } catch (const rtl::EStreamError &) {
        return false;
    }
}

std::atomic<unsigned long> lineasPerdidas{0};

// One line whole or not at all: a write cut short (a full disk) is cut off the file again, so
// the file keeps whole lines and the next line starts at a line boundary.
void escribe(int handle, const std::string &line)
{
    if (handle < 0) {
        ++lineasPerdidas;
        return;
    }
    struct stat st {};
    const bool conTamano = fstat(handle, &st) == 0;
    ssize_t n;
    do {
        n = write(handle, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) {
        fdatasync(handle);
        return;
    }
    if (n > 0 && conTamano) (void)!ftruncate(handle, st.st_size);
    ++lineasPerdidas;
}

void rota(TFRespaldoData &data, const std::string &hora)
{
    const rtl::TDateTimeParts hoy = rtl::DecodeDateTime(rtl::Now());
    const std::string copia = data.CarpetaLog + "/" + data.NombreLog + "_" + PadLeft(std::to_string(hoy.Day), "0", 2)
                              + PadLeft(std::to_string(hoy.Month), "0", 2)
                              + PadLeft(std::to_string(hoy.Year), "0", 2) + ".log";
    if (data.HandleLog >= 0) close(data.HandleLog);
    data.HandleLog = -1;
    if (copiaFichero(data.FicheroLog, copia)) {
        data.HandleLog = AbreFicheroLog(data.FicheroLog, true);
        const std::string aviso = "Se ha realizado una copia del fichero de log";
        escribe(data.HandleLog, lineaFija(formatea(hora, 2, {"Sistema", aviso, aviso})));
    } else {
        data.HandleLog = AbreFicheroLog(data.FicheroLog, false);
    }
}

} // namespace

int AbreFicheroLog(const std::string &fichero, bool vaciar)
{
    const int fd = open(fichero.c_str(), kFlagsLog | O_CREAT | O_EXCL, 0640);
    if (fd >= 0) {
        (void)!fchmod(fd, 0640);
        return fd;
    }
    return errno == EEXIST ? open(fichero.c_str(), kFlagsLog | (vaciar ? O_TRUNC : 0)) : -1;
}

void EscribirLog(std::uint8_t level, const AnsiString &message)
{
    try {
        TFRespaldoData *data = FRespaldoData;
        if (!data) return;
        std::lock_guard<std::mutex> lock(data->LogMutex);
        const std::string hora = rtl::Trim(rtl::FormatDateTimeLog(std::time(nullptr)));
        const std::string line = lineaFija(formatea(hora, level, {rtl::Trim(message)}));
        if (tamanoFichero(data->HandleLog) > kTamanoMaximoLog) rota(*data, hora);
        escribe(data->HandleLog, line);
    } catch (...) {
        // A failure of the log writer is dropped: the caller goes on.
    }
}

unsigned long LineasLogPerdidas() { return lineasPerdidas; }
