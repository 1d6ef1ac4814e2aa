// The one file that includes libgsf's headers.
#include "FileSummary.h"

#include "rtl/SafeFiles.h"

#include "rtl/CodePage.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-input-proxy.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-shared-memory.h>
#include <gsf/gsf-utils.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Property types (MS-OLEPS 2.15).
constexpr std::uint16_t VT_EMPTY = 0x0000;
constexpr std::uint16_t VT_NULL = 0x0001;
constexpr std::uint16_t VT_I2 = 0x0002;
constexpr std::uint16_t VT_BSTR = 0x0008;
constexpr std::uint16_t VT_LPSTR = 0x001E;
constexpr std::uint16_t VT_LPWSTR = 0x001F;

constexpr std::uint32_t PID_CODEPAGE = 1;
constexpr std::uint16_t CP_WINUNICODE = 1200;

constexpr std::uint64_t StreamHeaderSize = 28; // byte order .. number of property sets
constexpr std::uint64_t FmtIdAndOffsetSize = 20;
constexpr std::uint64_t FmtIdSize = 16;

// The identifier (FMTID, as stored) of the first set of the standard property-set streams.
struct KnownSet {
    const char *stream;
    unsigned char fmtid[FmtIdSize];
};
constexpr KnownSet KnownSets[] = {
    // {F29F85E0-4FF9-1068-AB91-08002B27B3D9}
    {"\005SummaryInformation",
     {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10, 0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9}},
    // {D5CDD502-2E9C-101B-9397-08002B2CF9AE}
    {"\005DocumentSummaryInformation",
     {0x02, 0xD5, 0xCD, 0xD5, 0x9C, 0x2E, 0x1B, 0x10, 0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE}},
};

std::string wideToAnsi(const std::string &bytes, std::uint64_t offset, std::uint64_t chars)
{
    std::u16string wide;
    wide.reserve(static_cast<std::size_t>(chars));
    for (std::uint64_t i = 0; i < chars; ++i) {
        const auto lo = static_cast<unsigned char>(bytes[offset + 2 * i]);
        const auto hi = static_cast<unsigned char>(bytes[offset + 2 * i + 1]);
        const auto c = static_cast<char16_t>(lo | (hi << 8));
        if (c == 0) break;
        wide.push_back(c);
    }
    return rtl::Utf8ToAnsi(rtl::Utf16ToUtf8(wide));
}

template <class T>
struct GObjectUnref {
    void operator()(T *p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

std::string takeMessage(GError *err)
{
    std::string message = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return message;
}

} // namespace

// --- TFilePropertySet -----------------------------------------------------------------------

TFilePropertySet::TFilePropertySet(std::string bytes, std::string streamName)
    : bytes_(std::move(bytes)), name_(std::move(streamName))
{
    const auto size = static_cast<std::uint64_t>(bytes_.size());
    if (size < StreamHeaderSize + FmtIdAndOffsetSize || u16(0) != 0xFFFE)
        throw EOleSysError("the property set stream '" + name_ + "' has no valid header");
    // One set, or two in a stream that carries user-defined properties after its own; the
    // identifier and offset of each lie in the stream header.
    const std::uint64_t sets = u32(24);
    if (sets < 1 || sets > 2 || sets > (size - StreamHeaderSize) / FmtIdAndOffsetSize)
        throw EOleSysError("the property set stream '" + name_ + "' lists " + std::to_string(sets) +
                           " property sets");
    for (const KnownSet &known : KnownSets)
        if (name_ == known.stream && bytes_.compare(StreamHeaderSize, FmtIdSize,
                                                    reinterpret_cast<const char *>(known.fmtid), FmtIdSize) != 0)
            throw EOleSysError("the property set in '" + name_ + "' is not the one the stream is named after");
    for (std::uint64_t set = 1; set < sets; ++set) {
        const std::uint64_t start = u32(StreamHeaderSize + set * FmtIdAndOffsetSize + FmtIdSize);
        if (start > size || size - start < 8)
            throw EOleSysError("a property set in '" + name_ + "' lies outside its stream");
    }
    // The first set is the one the stream is named after (a second one, the user-defined
    // properties of DocumentSummaryInformation, is not read).
    setStart_ = u32(StreamHeaderSize + 16);
    if (setStart_ > size || size - setStart_ < 8)
        throw EOleSysError("the property set in '" + name_ + "' lies outside its stream");
    setSize_ = u32(setStart_);
    if (setSize_ < 8 || setSize_ > size - setStart_)
        throw EOleSysError("the property set in '" + name_ + "' is larger than its stream");
    const std::uint64_t count = u32(setStart_ + 4);
    if (count > (setSize_ - 8) / 8)
        throw EOleSysError("the property set in '" + name_ + "' lists more properties than it can hold");
    // Every entry points past the directory at a value whose type lies inside the set, also
    // the entries of properties nobody asks for.
    const std::uint64_t values = 8 + 8 * count;
    directory_.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t id = u32(setStart_ + 8 + 8 * i), offset = u32(setStart_ + 12 + 8 * i);
        if (offset < values || offset > setSize_ - 4)
            throw EOleSysError("the directory of '" + name_ + "' points property " + std::to_string(id) +
                               " outside the values of its set");
        directory_.emplace_back(id, offset);
    }

    for (const auto &[id, offset] : directory_)
        if (id == PID_CODEPAGE) {
            need(offset, 6);
            if (u16(setStart_ + offset) == VT_I2) codePage_ = u16(setStart_ + offset + 4);
            break;
        }
}

std::uint32_t TFilePropertySet::u32(std::uint64_t offset) const
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes_.data() + offset);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t TFilePropertySet::u16(std::uint64_t offset) const
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes_.data() + offset);
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

void TFilePropertySet::need(std::uint64_t offset, std::uint64_t length) const
{
    if (offset > setSize_ || length > setSize_ - offset)
        throw EOleSysError("a property of '" + name_ + "' runs past the end of its property set");
}

std::string TFilePropertySet::ReadAnsiString(std::uint32_t propertyId) const
{
    for (const auto &[id, offset] : directory_) {
        if (id != propertyId) continue;
        need(offset, 4);
        const std::uint64_t at = setStart_ + offset; // the value's type, in the stream
        switch (u16(at)) {
        case VT_EMPTY:
        case VT_NULL:
            return {};
        case VT_LPSTR: {
            need(offset + 4, 4);
            const std::uint64_t length = u32(at + 4);
            need(offset + 8, length);
            std::string value = bytes_.substr(static_cast<std::size_t>(at + 8), static_cast<std::size_t>(length));
            return value.substr(0, value.find('\0'));
        }
        case VT_LPWSTR: {
            need(offset + 4, 4);
            const std::uint64_t chars = u32(at + 4);
            need(offset + 8, 2 * chars);
            return wideToAnsi(bytes_, at + 8, chars);
        }
        case VT_BSTR: {
            // Stored as a code-page string: UTF-16 in a Unicode set, else taken as ANSI bytes.
            need(offset + 4, 4);
            const std::uint64_t length = u32(at + 4);
            need(offset + 8, length);
            if (codePage_ == CP_WINUNICODE) return wideToAnsi(bytes_, at + 8, length / 2);
            std::string value = bytes_.substr(static_cast<std::size_t>(at + 8), static_cast<std::size_t>(length));
            return value.substr(0, value.find('\0'));
        }
        default:
            throw EJclFileSummaryError("Incompatible data format");
        }
    }
    return {};
}

// --- TFileSummary ---------------------------------------------------------------------------

struct TFileSummary::Impl {
    std::string fileName;
    FILE *file = nullptr; // holds the lock
    GPtr<GsfInfile> storage;

    ~Impl()
    {
        storage.reset();
        if (file) std::fclose(file);
    }
};

TFileSummary::TFileSummary(const std::string &fileName) : impl_(std::make_unique<Impl>())
{
    // libgsf registers its types the first time each is used, which is not safe on two
    // threads at once: done once here, before any reader can run beside another.
    static const bool typesRegistered = [] {
        gsf_init();
        for (const GType type : {gsf_input_memory_get_type(), gsf_input_stdio_get_type(), gsf_infile_msole_get_type(),
                                 gsf_input_proxy_get_type(), gsf_shared_memory_get_type()})
            g_type_ensure(type);
        return true;
    }();
    (void)typesRegistered;
    impl_->fileName = fileName;
    // Only a regular file goes on to libgsf (a link to one is followed), which would copy a
    // device or a FIFO into memory without end.
    const rtl::RegularFile opened = rtl::OpenRegularFile(fileName, rtl::Links::Followed);
    if (opened.fd < 0) throw EOleSysError("unable to open '" + fileName + "': " + opened.why);
    const int fd = opened.fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            throw EOleSysError("'" + fileName + "' is in use by another process");
        throw EOleSysError("unable to lock '" + fileName + "': " + std::strerror(err));
    }
    impl_->file = ::fdopen(fd, "rb");
    if (!impl_->file) {
        const int err = errno;
        ::close(fd);
        throw EOleSysError("unable to read '" + fileName + "': " + std::strerror(err));
    }

    // A small file is read at once: the compound-document reader seeks for every sector, and
    // through the stream each seek is a system call. A larger one is read where needed.
    constexpr off_t ReadAtOnce = 1 << 20;
    GPtr<GsfInput> input;
    if (opened.st.st_size > 0 && opened.st.st_size <= ReadAtOnce) {
        const auto size = static_cast<std::size_t>(opened.st.st_size);
        auto *bytes = static_cast<guint8 *>(g_malloc(size));
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::pread(fd, bytes + got, size - got, off_t(got));
            if (n <= 0) break;
            got += std::size_t(n);
        }
        // A file that shrank meanwhile is read as far as it goes.
        input.reset(gsf_input_memory_new(bytes, gsf_off_t(got), TRUE));
    } else {
        input.reset(gsf_input_stdio_new_FILE(fileName.c_str(), impl_->file, TRUE));
    }
    if (!input) throw EOleSysError("unable to read '" + fileName + "'");
    GError *err = nullptr;
    impl_->storage.reset(gsf_infile_msole_new(input.get(), &err));
    if (!impl_->storage) throw EOleSysError("'" + fileName + "' is not a compound document: " + takeMessage(err));
}

TFileSummary::~TFileSummary() = default;

std::unique_ptr<TFilePropertySet> TFileSummary::OpenPropertySet(const std::string &streamName)
{
    // Looked up by name first: libgsf's lookup also gives no stream when one of that name is
    // there but cannot be opened, and only a stream that is not there counts as absent.
    GsfInfile *storage = impl_->storage.get();
    int index = -1;
    for (int i = 0, n = gsf_infile_num_children(storage); i < n && index < 0; ++i)
        if (const char *name = gsf_infile_name_by_index(storage, i); name && streamName == name) index = i;
    if (index < 0) return nullptr;
    GPtr<GsfInput> stream(gsf_infile_child_by_index(storage, index));
    if (!stream)
        throw EOleSysError("the property set stream of '" + impl_->fileName + "' is damaged and cannot be opened");
    const gsf_off_t size = gsf_input_size(stream.get());
    if (size < 0 || size > MaxPropertySetStream)
        throw EOleSysError("the property set stream of '" + impl_->fileName + "' is damaged (" +
                           std::to_string(size) + " bytes)");
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (size > 0 && !gsf_input_read(stream.get(), static_cast<std::size_t>(size),
                                    reinterpret_cast<guint8 *>(bytes.data())))
        throw EOleSysError("unable to read the property set stream of '" + impl_->fileName + "'");
    return std::make_unique<TFilePropertySet>(std::move(bytes), streamName);
}
