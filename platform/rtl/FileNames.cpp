/*
 * Decodes name bytes run by run. Well-formed UTF-8 is handed to Qt's decoder in whole runs, and
 * each other byte becomes U+DC00 plus that byte. EncodeFileName reverses this, turning
 * U+DC80..U+DCFF back into single bytes and writing everything else as UTF-8, so a surrogate pair
 * is joined into one code point.
 */
#include "rtl/FileNames.h"

#include "rtl/CodePage.h"

namespace rtl {

namespace {

constexpr char16_t EscapeBase = 0xDC00;

} // namespace

QString DecodeFileName(std::string_view bytes)
{
    QString name;
    name.reserve(qsizetype(bytes.size()));
    std::size_t run = 0; // start of the well-formed UTF-8 not yet appended
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t n = Utf8SequenceLength(bytes.substr(i));
        if (n > 0) {
            i += n;
            continue;
        }
        name += QString::fromUtf8(bytes.data() + run, qsizetype(i - run));
        // ASCII bytes are well-formed UTF-8, so a byte reaching here is 0x80 or above and lands in
        // U+DC80..U+DCFF. For example, byte 0xE9 becomes U+DCE9.
        name += QChar(char16_t(EscapeBase + static_cast<unsigned char>(bytes[i])));
        run = ++i;
    }
    name += QString::fromUtf8(bytes.data() + run, qsizetype(i - run));
    return name;
}

std::string EncodeFileName(const QString &name)
{
    std::string bytes;
    bytes.reserve(std::size_t(name.size()));
    const char16_t *p = reinterpret_cast<const char16_t *>(name.utf16());
    const qsizetype size = name.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = p[i];
        if (c >= 0xDC80 && c <= 0xDCFF) {
            bytes.push_back(char(c - EscapeBase));
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < size && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            AppendUtf8(0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(p[i + 1]) - 0xDC00), bytes);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            AppendUtf8(0xFFFD, bytes);
        } else {
            AppendUtf8(c, bytes);
        }
    }
    return bytes;
}

} // namespace rtl
