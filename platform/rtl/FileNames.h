// File names as text and back, without losing a byte. Linux names are bytes; most are UTF-8,
// but a share mounted without a UTF-8 character set shows names in an 8-bit code page
// ("caf\xE9.rpt"). Qt's own conversion turns such a byte into U+FFFD, and the name no longer
// leads to the file. Here each byte that is not part of well-formed UTF-8 becomes a lone
// surrogate U+DC80..U+DCFF (the scheme Python calls "surrogateescape"), which no well-formed
// UTF-8 name can produce, and EncodeFileName gives the byte back.
#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace rtl {

// Bytes of a name or path -> text; well-formed UTF-8 decodes as usual.
QString DecodeFileName(std::string_view bytes);
// Text -> the bytes DecodeFileName read it from; other text -> UTF-8 (an unpaired surrogate
// outside U+DC80..U+DCFF becomes U+FFFD).
std::string EncodeFileName(const QString &name);

} // namespace rtl
