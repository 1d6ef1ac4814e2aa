// uuencode in its line form: each line is a length character (32 + byte count, "`" for 0)
// followed by groups of four characters (32 + a 6-bit value, "`" for 0) for every three bytes.
// Lines carry at most 45 bytes and are separated by CR LF.
#pragma once

#include "rtl/Classes.h"

#include <string>

namespace indy {

class TIdDecoderUUE : public rtl::TComponent {
public:
    explicit TIdDecoderUUE(rtl::TComponent *owner = nullptr) : rtl::TComponent(owner) {}
    std::string ClassName() const override { return "TIdDecoderUUE"; }

    // The decoded bytes. Accepts blank or "`" for 0, lines ended by CR LF, LF or nothing,
    // and lines whose trailing characters were trimmed (they count as 0).
    std::string DecodeBytes(const std::string &encoded) const;
    // The decoded bytes read as text in the default text encoding, the ANSI code page
    // (Windows-1252: the desktop application stores its passwords so), as UTF-8.
    std::string DecodeString(const std::string &encoded) const;
};

class TIdEncoderUUE : public rtl::TComponent {
public:
    explicit TIdEncoderUUE(rtl::TComponent *owner = nullptr) : rtl::TComponent(owner) {}
    std::string ClassName() const override { return "TIdEncoderUUE"; }

    // The bytes encoded; lines joined by CR LF, no line end after the last one. Nothing
    // encodes as an empty string.
    std::string EncodeBytes(const std::string &bytes) const;
    // The UTF-8 text encoded in the ANSI code page (Windows-1252), as DecodeString reads it.
    std::string EncodeString(const std::string &text) const;
};

} // namespace indy
