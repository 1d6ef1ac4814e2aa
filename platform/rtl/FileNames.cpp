#include "rtl/FileNames.h"

#include "rtl/CodePage.h"

namespace rtl {

namespace {

constexpr char16_t EscapeBase = 0xDC00;

void appendUtf8(char32_t cp, std::string &out)
{
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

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
            appendUtf8(0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(p[i + 1]) - 0xDC00), bytes);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            appendUtf8(0xFFFD, bytes);
        } else {
            appendUtf8(c, bytes);
        }
    }
    return bytes;
}

} // namespace rtl
