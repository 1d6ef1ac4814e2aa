/*
 * Tests lookups in a version resource: block() builds a small version block with a fixed-info
 * record, one translation and one string table, VerQueryValue resolves backslash paths in it to a
 * pointer and a length, and text() turns a returned UTF-16 value into UTF-8 for comparison. The
 * second test corrupts a value length and checks the result stays inside the buffer.
 */
#include "win32/winver.h"

#include "rtl/CodePage.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace win32;

namespace {

std::vector<std::uint8_t> block()
{
    VersionBlockSpec spec;
    spec.fixed.dwSignature = VS_FFI_SIGNATURE;
    // The string table's name is this translation's low word then its high word in hex, 0C0A then
    // 04E4.
    spec.translations = {0x04E40C0A};
    spec.stringTables = {{"0C0A04E4", {{"DBVersion", "1.3.0.0"}}}};
    return BuildVersionBlock(spec);
}

std::string text(const void *value, DWORD len)
{
    std::u16string s;
    const auto *p = static_cast<const std::uint8_t *>(value);
    for (DWORD i = 0; i < len && (p[2 * i] | p[2 * i + 1]); ++i) s.push_back(static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8));
    return rtl::Utf16ToUtf8(s);
}

} // namespace

TEST(VersionBlock, PathsAreFoundWithoutRegardToCase)
{
    const auto b = block();
    const void *value = nullptr;
    DWORD len = 0;
    ASSERT_TRUE(VerQueryValue(b.data(), "\\", &value, &len));
    // 52 bytes is the fixed-info record of 13 DWORDs.
    EXPECT_EQ(len, 52u);
    ASSERT_TRUE(VerQueryValue(b.data(), "\\VarFileInfo\\Translation", &value, &len));
    EXPECT_EQ(len, 4u);
    ASSERT_TRUE(VerQueryValue(b.data(), "\\stringfileinfo\\0c0a04e4\\dbversion", &value, &len));
    EXPECT_EQ(text(value, len), "1.3.0.0");
    EXPECT_FALSE(VerQueryValue(b.data(), "\\StringFileInfo\\0C0A04E4\\Missing", &value, &len));
}

TEST(VersionBlock, AValueLengthBeyondItsNodeIsCut)
{
    auto b = block();
    // Find the "DBVersion" node and claim a value far longer than the node.
    const std::u16string key = u"DBVersion";
    const auto keyBytes = reinterpret_cast<const std::uint8_t *>(key.data());
    // Searches for the key's raw UTF-16 bytes, which match the block only on a little-endian host.
    auto at = std::search(b.begin(), b.end(), keyBytes, keyBytes + key.size() * 2);
    ASSERT_NE(at, b.end());
    // A node begins with three 16-bit words (total length, value length, type) before its key, so
    // the node starts 6 bytes before the key and node + 2 is its value length, set here to 0x7FFF.
    const size_t node = static_cast<size_t>(at - b.begin()) - 6;
    b[node + 2] = 0xFF;
    b[node + 3] = 0x7F;
    const void *value = nullptr;
    DWORD len = 0;
    ASSERT_TRUE(VerQueryValue(b.data(), "\\StringFileInfo\\0C0A04E4\\DBVersion", &value, &len));
    // String value lengths count 16-bit units, so pointer plus 2 * len must not pass the end of
    // the block.
    EXPECT_LE(reinterpret_cast<const std::uint8_t *>(value) + 2 * len, b.data() + b.size());
    EXPECT_EQ(text(value, len), "1.3.0.0");
}
