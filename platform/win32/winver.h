// Version resources: the VS_VERSIONINFO block of an executable, read from the resource
// section of a PE file or from the ".rsrc.version" section of an ELF file, and queried by
// path as the Windows version API does. Errors are reported through GetLastError().
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace win32 {

using DWORD = std::uint32_t;

// Name of the ELF section that carries the version block of our own executables.
constexpr const char *kElfVersionSection = ".rsrc.version";

constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

DWORD GetLastError();
void SetLastError(DWORD code);

// The 52-byte fixed part of a version block.
struct VS_FIXEDFILEINFO {
    DWORD dwSignature = 0;
    DWORD dwStrucVersion = 0;
    DWORD dwFileVersionMS = 0;
    DWORD dwFileVersionLS = 0;
    DWORD dwProductVersionMS = 0;
    DWORD dwProductVersionLS = 0;
    DWORD dwFileFlagsMask = 0;
    DWORD dwFileFlags = 0;
    DWORD dwFileOS = 0;
    DWORD dwFileType = 0;
    DWORD dwFileSubtype = 0;
    DWORD dwFileDateMS = 0;
    DWORD dwFileDateLS = 0;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);
constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;

// Executable type, as the shell reports it: the low word is the two-letter signature
// ("PE", "NE", and "EL" for ELF), the high word the expected Windows version (0 for PE
// console programs and for ELF). 0 when the file is not an executable.
constexpr DWORD kExeSignaturePE = 0x4550;
constexpr DWORD kExeSignatureNE = 0x454E;
constexpr DWORD kExeSignatureELF = 0x4C45;
DWORD GetExeType(const std::string &path);

// Size of the file's version block; 0 with the error set when it has none or cannot be read.
DWORD GetFileVersionInfoSize(const std::string &path);
// Copies the version block into data (at most size bytes); false with the error set.
bool GetFileVersionInfo(const std::string &path, DWORD size, void *data);
// Looks up a value by path ("\", "\VarFileInfo\Translation", "\StringFileInfo\<key>\<name>").
// value points into the block; len is the value's size in bytes for binary values and its
// length in UTF-16 units (with the terminator) for text values.
bool VerQueryValue(const void *block, const std::string &subBlock, const void **value, DWORD *len);

// The name of the Windows language identifier in the low word of lang, in the language of
// the system's messages (LC_ALL, else LC_MESSAGES, else LANG; English for C and POSIX),
// written as UTF-8 into buffer: at most size - 1 bytes and a NUL. Returns the length of the
// whole name, which may exceed size - 1 (ask again with a larger buffer); 0 for an
// identifier that names no language of the Windows language-identifier list.
DWORD VerLanguageName(DWORD lang, char *buffer, DWORD size);

// Builds a version block; the build's resource generator and the tests use it.
struct VersionBlockSpec {
    VS_FIXEDFILEINFO fixed;
    std::vector<DWORD> translations; // language in the low word, code page in the high word
    // One table per translation key ("040904B0"), each with its name/value pairs.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> stringTables;
};
std::vector<std::uint8_t> BuildVersionBlock(const VersionBlockSpec &spec);

} // namespace win32
