/*
 * Emulates the Win32 file and serial calls over POSIX descriptors. Every failure path goes through
 * failWith, which stores the error code as the thread's last error and returns false. CreateFileW
 * yields the descriptor that the other calls take as a HANDLE. GetCommState and SetCommState
 * translate between DCB and termios through the kSpeeds table, while BuildCommDCBW only fills a
 * DCB from text. CopyFile hands the work to the rtl copy and turns its exception into a last
 * error.
 */
#include "win32/winbase.h"

#include "rtl/SafeFiles.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace win32 {

namespace {

// Returns false so that a call can fail in one statement, as in return failWith(EINVAL).
BOOL failWith(int err)
{
    SetLastError(static_cast<DWORD>(err));
    return false;
}

struct Speed {
    DWORD baud;
    speed_t code;
};
// Only these rates map both ways: SetCommState rejects any other BaudRate, and GetCommState
// reports 0 for a speed not listed.
constexpr Speed kSpeeds[] = {
    {110, B110},     {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
    {4800, B4800},   {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

std::string lower(std::string text)
{
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// At most nine digits keeps value below 10^9, so it cannot wrap a 32-bit DWORD; signs, blanks and
// empty text are rejected. For "9600" the loop yields 9, 96, 960 and then 9600.
bool parseUnsigned(const std::string &text, DWORD &value)
{
    if (text.empty() || text.size() > 9) return false;
    value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<DWORD>(c - '0');
    }
    return true;
}

} // namespace

HANDLE CreateFileW(const std::string &fileName, DWORD desiredAccess, DWORD shareMode, void *,
                   DWORD creationDisposition, DWORD, HANDLE)
{
    // Only existing files can be opened; any other disposition, or an empty name, fails before the
    // file system is touched.
    if (creationDisposition != OPEN_EXISTING || fileName.empty()) {
        failWith(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    int flags = O_NOCTTY | O_CLOEXEC | O_NONBLOCK; // no wait for a carrier while opening
    const bool read = desiredAccess & GENERIC_READ, write = desiredAccess & GENERIC_WRITE;
    // With neither access bit set the file still opens read-only, so desiredAccess 0 gives
    // O_RDONLY.
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    const int fd = ::open(fileName.c_str(), flags);
    if (fd < 0) {
        failWith(errno);
        return INVALID_HANDLE_VALUE;
    }
    // Each failure after the open closes fd first, so a refused handle never leaks a descriptor.
    auto fail = [fd](int err) {
        ::close(fd);
        failWith(err);
        return INVALID_HANDLE_VALUE;
    };
    if (shareMode == 0) {
        // A lock already held elsewhere is reported as EBUSY instead of EWOULDBLOCK.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
        if (::isatty(fd) && ::ioctl(fd, TIOCEXCL) != 0) return fail(errno);
    }
    // Writes are synchronous from here on.
    const int status = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK was needed only for the open; clearing it makes later writes block until the data
    // is accepted.
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return fail(errno);
    return fd;
}

BOOL CloseHandle(HANDLE handle)
{
    // A negative handle, INVALID_HANDLE_VALUE included, is refused without a system call.
    if (handle < 0) return failWith(EBADF);
    // The advisory lock and TIOCEXCL end with the last descriptor of the open file.
    if (::close(static_cast<int>(handle)) != 0 && errno != EINTR) return failWith(errno);
    return true;
}

BOOL WriteFile(HANDLE handle, const void *buffer, DWORD count, DWORD *written, void *)
{
    // *written is cleared first, so a failing call still reports zero bytes.
    if (written) *written = 0;
    if (handle < 0) return failWith(EBADF);
    // The write is retried only when a signal interrupted it before any data moved; a partial
    // write returns at once with its count, so the caller writes the rest.
    for (;;) {
        const ssize_t n = ::write(static_cast<int>(handle), buffer, count);
        if (n >= 0) {
            if (written) *written = static_cast<DWORD>(n);
            return true;
        }
        if (errno != EINTR) return failWith(errno);
    }
}

BOOL BuildCommDCBW(const std::string &definition, DCB *dcb)
{
    if (!dcb) return failWith(EINVAL);
    // Works on a copy, so a definition that fails part-way leaves *dcb untouched; "baud=9600
    // data=9" changes nothing.
    DCB out = *dcb;
    std::istringstream words(definition);
    for (std::string word; words >> word;) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos) return failWith(EINVAL);
        const std::string key = lower(word.substr(0, eq)), value = lower(word.substr(eq + 1));
        DWORD number = 0;
        if (key == "baud") {
            if (!parseUnsigned(value, number)) return failWith(EINVAL);
            out.BaudRate = number;
        } else if (key == "parity") {
            static const std::string letters = "noems";
            // The letter's index in "noems" is the parity code: n gives NOPARITY (0), o gives 1, e
            // 2, m 3 and s 4.
            const size_t p = value.size() == 1 ? letters.find(value[0]) : std::string::npos;
            if (p == std::string::npos) return failWith(EINVAL);
            out.Parity = static_cast<std::uint8_t>(p);
        } else if (key == "data") {
            if (!parseUnsigned(value, number) || number < 5 || number > 8) return failWith(EINVAL);
            out.ByteSize = static_cast<std::uint8_t>(number);
        } else if (key == "stop") {
            // Stop bits are matched as text, so "1.5" is accepted here even though SetCommState
            // rejects ONE5STOPBITS.
            if (value == "1") out.StopBits = ONESTOPBIT;
            else if (value == "1.5") out.StopBits = ONE5STOPBITS;
            else if (value == "2") out.StopBits = TWOSTOPBITS;
            else return failWith(EINVAL);
        } else {
            return failWith(EINVAL);
        }
    }
    *dcb = out;
    return true;
}

BOOL GetCommState(HANDLE handle, DCB *dcb)
{
    termios tio{};
    if (handle < 0) return failWith(EBADF);
    if (::tcgetattr(static_cast<int>(handle), &tio) != 0) return failWith(errno);
    // A null dcb still checks that the handle is a terminal, because tcgetattr fails for any other
    // descriptor.
    if (!dcb) return true;
    dcb->DCBlength = sizeof(DCB);
    dcb->BaudRate = 0;
    // BaudRate follows the output speed, and a speed missing from kSpeeds leaves it 0.
    for (const auto &s : kSpeeds)
        if (s.code == cfgetospeed(&tio)) dcb->BaudRate = s.baud;
    switch (tio.c_cflag & CSIZE) {
    case CS5: dcb->ByteSize = 5; break;
    case CS6: dcb->ByteSize = 6; break;
    case CS7: dcb->ByteSize = 7; break;
    // CS8, or any other size value, reads as 8 data bits.
    default: dcb->ByteSize = 8; break;
    }
    if (!(tio.c_cflag & PARENB)) dcb->Parity = NOPARITY;
    else if (tio.c_cflag & CMSPAR) dcb->Parity = (tio.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else dcb->Parity = (tio.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    // Only one or two stop bits are ever reported.
    dcb->StopBits = (tio.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    return true;
}

BOOL SetCommState(HANDLE handle, const DCB *dcb)
{
    if (!dcb) return failWith(EINVAL);
    if (handle < 0) return failWith(EBADF);
    const int fd = static_cast<int>(handle);
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return failWith(errno);
    const Speed *speed = nullptr;
    for (const auto &s : kSpeeds)
        if (s.baud == dcb->BaudRate) speed = &s;
    // ByteSize is range-checked here because sizes[] is indexed with ByteSize - 5; ByteSize 8
    // selects CS8 at index 3.
    if (!speed || dcb->StopBits == ONE5STOPBITS || dcb->ByteSize < 5 || dcb->ByteSize > 8) return failWith(EINVAL);
    ::cfmakeraw(&tio);
    // Turns off software flow control; together with CRTSCTS cleared below, the line has no flow
    // control at all.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem control lines, and CREAD turns the receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag |= sizes[dcb->ByteSize - 5];
    switch (dcb->Parity) {
    case NOPARITY: break;
    case ODDPARITY: tio.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: tio.c_cflag |= PARENB; break;
    case MARKPARITY: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: tio.c_cflag |= PARENB | CMSPAR; break;
    default: return failWith(EINVAL);
    }
    if (dcb->StopBits == TWOSTOPBITS) tio.c_cflag |= CSTOPB;
    // VMIN 1 with VTIME 0 makes a read block until at least one byte has arrived.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // Input and output get the same speed.
    if (::cfsetispeed(&tio, speed->code) != 0 || ::cfsetospeed(&tio, speed->code) != 0) return failWith(errno);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return failWith(errno);
    // tcsetattr succeeds when any part of the change took (POSIX); a driver that cannot
    // carry the framing, or locked settings (TIOCSLCKTRMIOS), keep the old values silently.
    termios now{};
    if (::tcgetattr(fd, &now) != 0) return failWith(errno);
    // Only the framing bits and the output speed are compared, so other flags a driver adjusts do
    // not fail the call.
    constexpr tcflag_t framing = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    if ((now.c_cflag & framing) != (tio.c_cflag & framing) || cfgetospeed(&now) != speed->code)
        return failWith(EIO);
    return true;
}

BOOL CopyFile(const std::string &existingFileName, const std::string &newFileName, BOOL failIfExists)
{
    try {
        rtl::CopyRegularFile(existingFileName, newFileName, failIfExists);
    } catch (const rtl::EStreamError &e) {
        // An exception without an errno becomes EIO, so a failure never leaves the last error at
        // 0.
        return failWith(e.Errno ? e.Errno : EIO);
    }
    // Success clears the last error.
    SetLastError(0);
    return true;
}

} // namespace win32
