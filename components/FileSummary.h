// Summary information of OLE compound documents: the compound file opened with libgsf, and
// our own reader of the property sets it holds (MS-OLEPS), because the reader must keep the
// properties' own types (8-bit strings byte for byte, wide strings, anything else refused),
// which libgsf's metadata reader folds together.
//
// Every offset, count and length of a property set is checked against the stream before it
// is read, so a damaged or hostile file fails with EOleSysError instead of reading past it.
#pragma once

#include "rtl/SysUtils.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The compound file or a property set in it could not be opened or is damaged.
class EOleSysError : public rtl::Exception {
public:
    using rtl::Exception::Exception;
};

// A property whose type cannot be read as text: "Incompatible data format".
class EJclFileSummaryError : public rtl::Exception {
public:
    using rtl::Exception::Exception;
};

// One property set, parsed from the bytes of its stream.
class TFilePropertySet {
public:
    // Checks the stream header (one or two sets, each inside the stream, the first with the
    // identifier of the standard stream of that name) and every entry of the property
    // directory; EOleSysError when damaged.
    TFilePropertySet(std::string bytes, std::string streamName);

    // The property as 8-bit text in the ANSI code page (Windows-1252): empty when absent,
    // empty or null; an 8-bit string byte for byte up to its first NUL; a wide string
    // converted, characters the code page lacks as '?'. Any other type raises
    // EJclFileSummaryError "Incompatible data format"; a value that runs past the set,
    // EOleSysError.
    std::string ReadAnsiString(std::uint32_t propertyId) const;

private:
    std::uint32_t u32(std::uint64_t offset) const;
    std::uint16_t u16(std::uint64_t offset) const;
    // Fails unless [offset, offset + length) lies inside the property set.
    void need(std::uint64_t offset, std::uint64_t length) const;

    std::string bytes_;
    std::string name_;
    std::uint64_t setStart_ = 0; // the first property set's offset in the stream
    std::uint64_t setSize_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> directory_; // id, offset in the set
    std::uint16_t codePage_ = 1252;
};

// A compound file opened for reading and held exclusively until destroyed.
//
// Exclusive sharing maps to an advisory flock(2) taken without waiting: two readers of this
// kind, in this or another process, keep each other out. Linux has no mandatory share modes,
// so a program that opens the file without flock (an editor, a copy) is neither kept out nor
// noticed, and a lock on a network file system is only as good as that file system's locking.
class TFileSummary {
public:
    // EOleSysError when the file does not exist, is not a regular file (checked on the open
    // file, before anything reads it), cannot be read, is locked by another reader or is not a
    // compound document.
    explicit TFileSummary(const std::string &fileName);
    ~TFileSummary();
    TFileSummary(const TFileSummary &) = delete;
    TFileSummary &operator=(const TFileSummary &) = delete;

    // The property set in the root stream of that name ("\005SummaryInformation"); empty when
    // the file has no such stream, EOleSysError when it has one that cannot be read.
    std::unique_ptr<TFilePropertySet> OpenPropertySet(const std::string &streamName);

    // Property sets are at most 256 KiB (MS-OLEPS 2.20); a stream far beyond that is damaged.
    static constexpr std::int64_t MaxPropertySetStream = 1 << 20;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
