// Colours written as text, as form files and settings hold them: a colour name ("clRed",
// "clBtnFace"), a hexadecimal number in the "$00BBGGRR" form (or "0x..."), or a decimal one.
#pragma once

#include "vcl/Graphics.h"

#include <string>

namespace vcl {

// The colour of a name of the "cl" family; names match without regard to letter case.
bool IdentToColor(const std::string &ident, TColor &color);
// The name of a colour that has one.
bool ColorToIdent(TColor color, std::string &ident);

// A colour name, else an integer in the 32-bit range (decimal with an optional sign,
// hexadecimal after "$" or "0x"; leading blanks allowed). Raises rtl::EConvertError
// "'<text>' is not a valid integer value" for anything else.
TColor StringToColor(const std::string &text);
// The colour's name, else "$" and eight hexadecimal digits.
std::string ColorToString(TColor color);

} // namespace vcl
