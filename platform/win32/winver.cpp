/*
 * Reads and writes Win32 version resources, and holds the thread's last-error value that the rest
 * of this layer shares. locateBlock finds the offset and size of the block, either in a named ELF
 * section or in a PE file's RT_VERSION resource tree, and sets an error code when it cannot.
 * GetFileVersionInfoSize and GetFileVersionInfo build on it, so a caller asks for the size,
 * allocates, and then fetches the block. VerQueryValue walks a loaded block by backslash-separated
 * keys with parseNode, and BuildVersionBlock writes blocks in the same node layout through
 * writeNode.
 */
#include "win32/winver.h"

#include "rtl/CodePage.h"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <optional>

namespace win32 {
namespace {

// thread_local, so each thread sees only the errors of its own calls.
thread_local DWORD lastError = 0;

// Where the version block lies inside a file.
struct BlockLocation {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Clears earlier failure flags before seeking, so one short read does not spoil later ones;
// success means all sizeof out bytes arrived, taken as raw host-order bytes.
template <typename T>
bool readAt(std::ifstream &in, std::uint64_t offset, T &out)
{
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char *>(&out), sizeof out);
    return static_cast<size_t>(in.gcount()) == sizeof out;
}

template <typename Ehdr, typename Shdr>
std::optional<BlockLocation> findElfSection(std::ifstream &in)
{
    Ehdr eh;
    // The section header size must match the struct and the name-table index must be in range
    // before any header is read.
    if (!readAt(in, 0, eh) || eh.e_shentsize != sizeof(Shdr) || eh.e_shstrndx >= eh.e_shnum)
        return std::nullopt;
    Shdr names;
    if (!readAt(in, eh.e_shoff + std::uint64_t(eh.e_shstrndx) * sizeof(Shdr), names))
        return std::nullopt;
    const std::string wanted = kElfVersionSection;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Shdr sh;
        if (!readAt(in, eh.e_shoff + std::uint64_t(i) * sizeof(Shdr), sh)) return std::nullopt;
        // At most 31 bytes are read and the buffer stays zero-terminated, so a longer or
        // unterminated name simply fails to match.
        char name[32] = {};
        in.clear();
        in.seekg(static_cast<std::streamoff>(names.sh_offset + sh.sh_name));
        in.read(name, sizeof name - 1);
        // A SHT_NOBITS section takes no bytes in the file, so it is skipped even when its name
        // matches.
        if (wanted == name && sh.sh_type != SHT_NOBITS) return BlockLocation{sh.sh_offset, sh.sh_size};
    }
    return std::nullopt;
}

// PE (Microsoft PE/COFF format): the RT_VERSION resource, first name, first language.
struct PeInfo {
    std::uint32_t peOffset = 0;
    std::uint16_t numberOfSections = 0;
    std::uint16_t sizeOfOptionalHeader = 0;
    std::uint16_t magic = 0;
    std::uint16_t subsystem = 0;
    std::uint16_t subsystemVersion = 0; // major << 8 | minor
};

constexpr std::uint16_t kImageSubsystemWindowsGui = 2;

std::optional<PeInfo> readPeHeaders(std::ifstream &in)
{
    char mz[2];
    std::uint32_t lfanew = 0;
    // e_lfanew, the offset of the PE header, sits at 0x3C in the MZ header.
    if (!readAt(in, 0, mz) || mz[0] != 'M' || mz[1] != 'Z' || !readAt(in, 0x3C, lfanew))
        return std::nullopt;
    char sig[4];
    if (!readAt(in, lfanew, sig) || std::memcmp(sig, "PE\0\0", 4) != 0) return std::nullopt;
    PeInfo pe;
    pe.peOffset = lfanew;
    std::uint16_t majorSub = 0, minorSub = 0;
    // Counted from the signature: the section count is at +6, the optional header size at +20 and
    // the optional header from +24, which holds the magic, the subsystem version at +48 and +50,
    // and the subsystem at +68.
    if (!readAt(in, lfanew + 6, pe.numberOfSections) || !readAt(in, lfanew + 20, pe.sizeOfOptionalHeader)
        || !readAt(in, lfanew + 24, pe.magic) || !readAt(in, lfanew + 24 + 48, majorSub)
        || !readAt(in, lfanew + 24 + 50, minorSub) || !readAt(in, lfanew + 24 + 68, pe.subsystem))
        return std::nullopt;
    // For example, subsystem version 6.1 gives 0x0601.
    pe.subsystemVersion = static_cast<std::uint16_t>((majorSub << 8) | (minorSub & 0xFF));
    return pe;
}

std::optional<BlockLocation> findPeVersion(std::ifstream &in, const PeInfo &pe, DWORD &error)
{
    // The default code, so any unreadable structure below reports invalid data unless a more
    // specific code is set.
    error = ERROR_INVALID_DATA;
    const std::uint64_t opt = pe.peOffset + 24;
    // The data directories start at 112 in a PE32+ header (magic 0x20b) and at 96 otherwise; their
    // count sits four bytes earlier.
    const std::uint64_t dirs = opt + (pe.magic == 0x20b ? 112 : 96);
    std::uint32_t count = 0, resRva = 0, resSize = 0;
    if (!readAt(in, opt + (pe.magic == 0x20b ? 108 : 92), count)) return std::nullopt;
    // The resource directory is entry 2, at 8 bytes per entry; fewer than three entries or an RVA
    // of zero means the file has no resources.
    if (count <= 2 || !readAt(in, dirs + 2 * 8, resRva) || !readAt(in, dirs + 2 * 8 + 4, resSize)
        || resRva == 0) {
        error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return std::nullopt;
    }
    struct Section {
        std::uint32_t va, vsize, rawSize, rawPtr;
    };
    std::vector<Section> sections;
    const std::uint64_t table = opt + pe.sizeOfOptionalHeader;
    for (unsigned i = 0; i < pe.numberOfSections; ++i) {
        Section s{};
        // Section headers are 40 bytes each and follow the optional header.
        std::uint64_t at = table + std::uint64_t(i) * 40;
        if (!readAt(in, at + 8, s.vsize) || !readAt(in, at + 12, s.va) || !readAt(in, at + 16, s.rawSize)
            || !readAt(in, at + 20, s.rawPtr))
            return std::nullopt;
        sections.push_back(s);
    }
    auto rvaToOffset = [&](std::uint32_t rva) -> std::optional<std::uint64_t> {
        for (const Section &s : sections)
            if (rva >= s.va && rva < s.va + std::max(s.vsize, s.rawSize)) return std::uint64_t(s.rawPtr) + (rva - s.va);
        return std::nullopt;
    };
    auto root = rvaToOffset(resRva);
    if (!root) return std::nullopt;
    // Walks one directory level: the entry with the given id, or the first entry when id < 0.
    auto entry = [&](std::uint64_t dirOffset, long id, std::uint32_t &target) {
        std::uint16_t named = 0, ids = 0;
        // The counts of named and id entries are at +12 and +14, and the entries start at +16, 8
        // bytes each, named ones first.
        if (!readAt(in, dirOffset + 12, named) || !readAt(in, dirOffset + 14, ids)) return false;
        for (unsigned i = 0; i < unsigned(named) + ids; ++i) {
            std::uint32_t name = 0;
            if (!readAt(in, dirOffset + 16 + i * 8, name) || !readAt(in, dirOffset + 20 + i * 8, target)) return false;
            // A name with its high bit set is a named entry and never matches an id; with id < 0
            // the first entry is taken, whether named or not.
            if (id < 0 || (!(name & 0x80000000u) && name == std::uint32_t(id))) return true;
        }
        return false;
    };
    constexpr long kRtVersion = 16;
    std::uint32_t next = 0;
    if (!entry(*root, kRtVersion, next)) {
        error = ERROR_RESOURCE_TYPE_NOT_FOUND;
        return std::nullopt;
    }
    // The high bit of a target marks a subdirectory whose offset is relative to the resource root;
    // the type and name levels must both lead to one.
    if (!(next & 0x80000000u) || !entry(*root + (next & 0x7FFFFFFFu), -1, next)) {
        error = ERROR_RESOURCE_NAME_NOT_FOUND;
        return std::nullopt;
    }
    // The language level must lead to a data entry (high bit clear), whose RVA and size are read
    // next.
    if (!(next & 0x80000000u) || !entry(*root + (next & 0x7FFFFFFFu), -1, next) || (next & 0x80000000u)) {
        error = ERROR_RESOURCE_LANG_NOT_FOUND;
        return std::nullopt;
    }
    std::uint32_t dataRva = 0, dataSize = 0;
    if (!readAt(in, *root + next, dataRva) || !readAt(in, *root + next + 4, dataSize)) return std::nullopt;
    auto data = rvaToOffset(dataRva);
    if (!data) return std::nullopt;
    return BlockLocation{*data, dataSize};
}

std::optional<BlockLocation> locateBlock(const std::string &path, DWORD &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = ERROR_FILE_NOT_FOUND;
        return std::nullopt;
    }
    unsigned char ident[EI_NIDENT] = {};
    // ELF is recognised by its magic; the class byte chooses the 64-bit headers, and any other
    // class is read as 32-bit.
    if (readAt(in, 0, ident) && std::memcmp(ident, ELFMAG, SELFMAG) == 0) {
        auto loc = ident[EI_CLASS] == ELFCLASS64 ? findElfSection<Elf64_Ehdr, Elf64_Shdr>(in)
                                                 : findElfSection<Elf32_Ehdr, Elf32_Shdr>(in);
        if (!loc) error = ERROR_RESOURCE_TYPE_NOT_FOUND;
        return loc;
    }
    if (auto pe = readPeHeaders(in)) return findPeVersion(in, *pe, error);
    // NE files are accepted as executables; their resources are not read here.
    error = GetExeType(path) ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_BAD_FORMAT;
    return std::nullopt;
}

// One node of a version block: WORD wLength, WORD wValueLength, WORD wType, the key in
// UTF-16 with its terminator, padding to 32 bits, the value, padding, the children.
struct Node {
    const std::uint8_t *base = nullptr;
    std::uint16_t length = 0;
    std::uint16_t valueLength = 0;
    std::uint16_t type = 0;
    std::u16string key;
    size_t valueOffset = 0;    // from base
    size_t valueBytes = 0;
    size_t childrenOffset = 0; // from base
};

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

// Reads a little-endian 16-bit value byte by byte, whatever the host's byte order.
std::uint16_t word(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// avail bounds every read: a node shorter than its 6-byte header or longer than the space given is
// rejected.
std::optional<Node> parseNode(const std::uint8_t *p, size_t avail)
{
    if (avail < 6) return std::nullopt;
    Node n;
    n.base = p;
    n.length = word(p);
    n.valueLength = word(p + 2);
    n.type = word(p + 4);
    if (n.length < 6 || n.length > avail) return std::nullopt;
    size_t pos = 6;
    // The key ends at its UTF-16 terminator or at the node's end, whichever comes first.
    while (pos + 1 < n.length && word(p + pos) != 0) {
        n.key.push_back(static_cast<char16_t>(word(p + pos)));
        pos += 2;
    }
    // Steps over the terminator; the value then starts at the next 4-byte boundary.
    pos += 2;
    n.valueOffset = align4(pos);
    // Type 1 marks text, whose valueLength counts UTF-16 units, so the bytes are twice that; for
    // other types it counts bytes.
    n.valueBytes = n.type == 1 ? size_t(n.valueLength) * 2 : n.valueLength;
    if (n.valueOffset > n.length) n.valueOffset = n.length;
    // The value's offset and size are clipped to the node, so a false valueLength never reaches
    // past length.
    if (n.valueOffset + n.valueBytes > n.length) n.valueBytes = n.length - n.valueOffset;
    // For key "VS_VERSION_INFO" (15 units), pos = 6 + 30 + 2 = 38 and the value starts at 40; with
    // a 52-byte value the children start at 92.
    n.childrenOffset = align4(n.valueOffset + n.valueBytes);
    return n;
}

bool keyEquals(const std::u16string &a, const std::string &b)
{
    // Letters are compared case-insensitively only in ASCII; all other UTF-16 units must match
    // exactly.
    std::u16string wb = rtl::Utf8ToUtf16(b);
    if (a.size() != wb.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = wb[i];
        if (x < 128) x = static_cast<char16_t>(std::tolower(x));
        if (y < 128) y = static_cast<char16_t>(std::tolower(y));
        if (x != y) return false;
    }
    return true;
}

// Builder helpers.
void putWord(std::vector<std::uint8_t> &out, size_t at, std::uint16_t v)
{
    out[at] = static_cast<std::uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void pad4(std::vector<std::uint8_t> &out)
{
    while (out.size() % 4) out.push_back(0);
}

void appendUtf16z(std::vector<std::uint8_t> &out, const std::string &text)
{
    for (char16_t c : rtl::Utf8ToUtf16(text)) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

// Writes a node; children are written by the callback, each aligned.
template <typename Children>
void writeNode(std::vector<std::uint8_t> &out, const std::string &key, std::uint16_t type,
               const std::vector<std::uint8_t> &value, std::uint16_t valueLength, Children children)
{
    // Aligns the node's start, then reserves its 6-byte header, which is filled in once the
    // children are written.
    pad4(out);
    size_t start = out.size();
    out.resize(start + 6, 0);
    appendUtf16z(out, key);
    pad4(out);
    out.insert(out.end(), value.begin(), value.end());
    children(out);
    // The length covers the header, key, padding, value and children, but not any padding written
    // after them.
    putWord(out, start, static_cast<std::uint16_t>(out.size() - start));
    putWord(out, start + 2, valueLength);
    putWord(out, start + 4, type);
}

} // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD code) { lastError = code; }

// Combines a kExeSignature constant with a version in the upper 16 bits for a PE GUI program or an
// NE file; a GUI PE with subsystem 6.1 gives kExeSignaturePE | 0x06010000. It returns 0 for a file
// that cannot be opened or is not recognised.
DWORD GetExeType(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    unsigned char ident[EI_NIDENT] = {};
    if (readAt(in, 0, ident) && std::memcmp(ident, ELFMAG, SELFMAG) == 0) return kExeSignatureELF;
    if (auto pe = readPeHeaders(in))
        return kExeSignaturePE
               | (pe->subsystem == kImageSubsystemWindowsGui ? DWORD(pe->subsystemVersion) << 16 : 0);
    // NE: the "NE" header at e_lfanew; its expected Windows version is at offset 0x3E.
    char mz[2];
    std::uint32_t lfanew = 0;
    char sig[2];
    std::uint16_t expver = 0;
    if (readAt(in, 0, mz) && mz[0] == 'M' && mz[1] == 'Z' && readAt(in, 0x3C, lfanew) && readAt(in, lfanew, sig)
        && sig[0] == 'N' && sig[1] == 'E' && readAt(in, lfanew + 0x3E, expver))
        return kExeSignatureNE | DWORD(expver) << 16;
    return 0;
}

DWORD GetFileVersionInfoSize(const std::string &path)
{
    DWORD error = 0;
    auto loc = locateBlock(path, error);
    // A block of size zero counts as missing resource data; otherwise the error comes from
    // locateBlock.
    if (!loc || loc->size == 0) {
        SetLastError(loc ? ERROR_RESOURCE_DATA_NOT_FOUND : error);
        return 0;
    }
    // The headers' size is only a claim: callers allocate what this returns, so it must lie
    // within the file, and the block itself (whose 16-bit length bounds it) must fit in it.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // tellg at the end gives the file size; a failed open yields -1, clamped to 0, which then
    // fails the range check below.
    const auto fileSize = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    std::uint16_t blockLength = 0;
    // Returns the block's own length word, not the section size: a 1024-byte section holding a
    // 700-byte block yields 700.
    if (loc->offset > fileSize || loc->size > fileSize - loc->offset || !readAt(in, loc->offset, blockLength)
        || blockLength < 6 || blockLength > loc->size) {
        SetLastError(ERROR_INVALID_DATA);
        return 0;
    }
    SetLastError(0);
    return blockLength;
}

bool GetFileVersionInfo(const std::string &path, DWORD size, void *data)
{
    DWORD error = 0;
    auto loc = locateBlock(path, error);
    if (!loc) {
        SetLastError(error);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(loc->offset));
    // Copies no more than the block and zero-fills the rest of the caller's buffer.
    std::uint64_t n = std::min<std::uint64_t>(size, loc->size);
    in.read(static_cast<char *>(data), static_cast<std::streamsize>(n));
    if (static_cast<std::uint64_t>(in.gcount()) != n) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    if (n < size) std::memset(static_cast<char *>(data) + n, 0, size - n);
    SetLastError(0);
    return true;
}

bool VerQueryValue(const void *block, const std::string &subBlock, const void **value, DWORD *len)
{
    if (!block) return false;
    const auto *p = static_cast<const std::uint8_t *>(block);
    // The root's own length word bounds its parse; the path's parts are then matched against
    // children one level at a time.
    auto node = parseNode(p, word(p));
    if (!node) return false;
    size_t from = 0;
    while (from < subBlock.size()) {
        size_t sep = subBlock.find('\\', from);
        if (sep == std::string::npos) sep = subBlock.size();
        std::string part = subBlock.substr(from, sep - from);
        from = sep + 1;
        // Empty parts are skipped, so "", "\\" and a trailing backslash change nothing.
        if (part.empty()) continue;
        std::optional<Node> found;
        // Children are scanned from childrenOffset up to the parent's length, each at the next
        // 4-byte boundary; a child that cannot be parsed ends the search.
        for (size_t off = node->childrenOffset; off + 6 <= node->length;) {
            auto child = parseNode(node->base + off, node->length - off);
            if (!child) break;
            if (keyEquals(child->key, part)) {
                found = child;
                break;
            }
            off = align4(off + child->length);
        }
        if (!found) return false;
        node = found;
    }
    if (value) *value = node->base + node->valueOffset;
    // Never more than the node holds, whatever its length field claims.
    if (len) *len = node->type == 1 ? std::min<DWORD>(node->valueLength, static_cast<DWORD>(node->valueBytes / 2))
                                    : static_cast<DWORD>(node->valueBytes);
    // A text node counts as found even when empty; any other node needs at least one value byte.
    return node->valueBytes > 0 || node->type == 1;
}

std::vector<std::uint8_t> BuildVersionBlock(const VersionBlockSpec &spec)
{
    std::vector<std::uint8_t> out;
    // The fixed info is copied byte for byte as it lies in memory.
    std::vector<std::uint8_t> fixed(sizeof(VS_FIXEDFILEINFO));
    std::memcpy(fixed.data(), &spec.fixed, fixed.size());
    // The root holds the fixed info as a binary value; StringFileInfo and VarFileInfo are written
    // only when the spec has entries for them.
    writeNode(out, "VS_VERSION_INFO", 0, fixed, static_cast<std::uint16_t>(fixed.size()), [&](auto &o) {
        if (!spec.stringTables.empty()) {
            writeNode(o, "StringFileInfo", 1, {}, 0, [&](auto &o2) {
                for (const auto &[key, strings] : spec.stringTables) {
                    writeNode(o2, key, 1, {}, 0, [&](auto &o3) {
                        for (const auto &[name, text] : strings) {
                            std::vector<std::uint8_t> v;
                            appendUtf16z(v, text);
                            // Text values count UTF-16 units including the terminator: "1.0" gives
                            // 8 bytes and a valueLength of 4.
                            writeNode(o3, name, 1, v, static_cast<std::uint16_t>(v.size() / 2), [](auto &) {});
                        }
                    });
                }
            });
        }
        if (!spec.translations.empty()) {
            writeNode(o, "VarFileInfo", 1, {}, 0, [&](auto &o2) {
                // Four bytes are copied for each translation entry.
                std::vector<std::uint8_t> v(spec.translations.size() * 4);
                std::memcpy(v.data(), spec.translations.data(), v.size());
                // Translation is binary (type 0), so its valueLength counts bytes.
                writeNode(o2, "Translation", 0, v, static_cast<std::uint16_t>(v.size()), [](auto &) {});
            });
        }
    });
    return out;
}

} // namespace win32
