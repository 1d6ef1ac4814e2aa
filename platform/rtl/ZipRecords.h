// The APPNOTE records of a zip archive (local header, central directory record, classic and
// ZIP64 end records), encoded and decoded. Used by the zip container only.
#pragma once

#include "rtl/Zip.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace rtl::zipfmt {

constexpr std::size_t LocalHeaderSize = 30;
constexpr std::uint64_t Max32 = 0xFFFFFFFF;

constexpr std::uint16_t FlagEncrypted = 0x0001;
constexpr std::uint16_t FlagStrongEncryption = 0x0040;
constexpr std::uint16_t FlagUtf8 = 0x0800; // APPNOTE 4.4.4 bit 11: name and comment in UTF-8

constexpr std::uint16_t VersionDefault = 20; // deflate and traditional encryption (APPNOTE 4.4.3)
constexpr std::uint16_t VersionZip64 = 45;
constexpr std::uint16_t HostUnix = 3;

struct Directory {
    std::vector<TZipHeader> files;
    std::vector<std::string> names; // UTF-8, one per header
    std::string comment;
    std::uint64_t offset = 0; // where the central directory starts
};

// The end records and the central directory; what names the archive in messages. A damaged
// or foreign file raises EZipException.
Directory readDirectory(TStream &stream, const std::string &what);
// The central directory and the end records, at the stream's position; ZIP64 end records
// only where a count, size or offset outgrows its classic field.
void writeDirectory(TStream &stream, const std::vector<TZipHeader> &files, const std::string &comment);

// A local header; with zip64 its size fields hold all ones and a ZIP64 block the sizes.
std::string localHeader(const TZipHeader &item, bool zip64);
// Where the entry's data begins (read from its local header), checked to end before limit.
std::uint64_t dataStart(TStream &stream, const TZipHeader &item, std::uint64_t limit, const std::string &what,
                        const std::string &name);

// The most bytes an entry of this plain size can take once deflated, by one stream or by the
// parallel stream, and encrypted.
std::uint64_t compressedSizeBound(std::uint64_t size);
// Whether an entry of this plain size may outgrow the 32-bit size fields once compressed
// (and encrypted); decided before its local header is written.
bool needsZip64Sizes(std::uint64_t size);
std::uint32_t dosDateTime(std::time_t when);
// Names equal regardless of letter case.
bool sameText(const std::string &a, const std::string &b);

} // namespace rtl::zipfmt
