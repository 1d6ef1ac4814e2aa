// The Win32 file and serial-port calls that drive a device on a serial line, over POSIX
// descriptors and termios. A handle is a file descriptor; the last-error value is the errno
// of the failing call (kept per thread, as Windows keeps it), so codes are Linux's.
#pragma once

#include <cstdint>
#include <string>

namespace win32 {

using HANDLE = std::intptr_t;
using DWORD = std::uint32_t;
using BOOL = bool;
constexpr HANDLE INVALID_HANDLE_VALUE = -1;

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD ERROR_IO_PENDING = 997; // never reported here: every write is synchronous

// Shared with the other calls of this layer (defined with the version functions).
DWORD GetLastError();
void SetLastError(DWORD code);

// Opens an existing file or device (paths are UTF-8). Only OPEN_EXISTING is supported; no
// file is ever created. A share mode of 0 takes the device for this handle alone: other
// openers are refused with EBUSY (TIOCEXCL on a terminal, plus an advisory lock that also
// binds privileged processes). A terminal never becomes the controlling terminal, and the
// open does not wait for a carrier.
HANDLE CreateFileW(const std::string &fileName, DWORD desiredAccess, DWORD shareMode, void *securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);

// One synchronous write of up to `count` bytes; *written gets how many went out (possibly
// fewer than asked). On failure: false, with the last error set.
BOOL WriteFile(HANDLE handle, const void *buffer, DWORD count, DWORD *written, void *overlapped);

constexpr std::uint8_t NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4;
constexpr std::uint8_t ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2;

// The line settings of a serial port; only what termios can carry.
struct DCB {
    DWORD DCBlength = 0;
    DWORD BaudRate = 0;
    std::uint8_t ByteSize = 0;
    std::uint8_t Parity = NOPARITY;
    std::uint8_t StopBits = ONESTOPBIT;
};

// Fills the block from a definition such as "baud=9600 parity=N data=8 stop=1" (keys and
// parity letters in any case; what the text leaves out keeps the block's value). An unknown
// key or value fails with EINVAL.
BOOL BuildCommDCBW(const std::string &definition, DCB *dcb);
// Reads the line settings; fails (ENOTTY) for a handle that is not a terminal device.
BOOL GetCommState(HANDLE handle, DCB *dcb);
// Applies the settings to a raw line: no echo, no line editing, no character translation,
// no flow control, modem lines ignored. A speed or framing that termios lacks fails with
// EINVAL; settings that the device did not take (read back after the change) fail with EIO.
BOOL SetCommState(HANDLE handle, const DCB *dcb);

// Copies existingFileName to newFileName; false with the last error (errno) set on failure.
// Safe in folders that others may write: the source is opened without following a symbolic
// link (ELOOP) and must be a regular file (EINVAL); the copy is written under a temporary name
// in the target's folder, synced to disk, closed with its result checked and only then renamed
// to newFileName, so a failed copy never leaves a partial file there nor replaces an existing
// one. With failIfExists an existing newFileName (even a link) fails it with EEXIST.
BOOL CopyFile(const std::string &existingFileName, const std::string &newFileName, BOOL failIfExists);

} // namespace win32
