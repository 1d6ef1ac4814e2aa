// The process's number format (the runtime library's FormatSettings): decimal separator,
// thousands separator and currency symbol, and the text <-> floating-point conversions that
// follow them.
#pragma once

#include <QString>

namespace rtl {

struct TFormatSettings {
    QChar DecimalSeparator = QLatin1Char('.');
    QChar ThousandSeparator = QLatin1Char(',');
    QString CurrencyString = QStringLiteral("$");
};

// The current settings; taken from the system locale the first time they are asked for.
// Callers (and tests) may change them.
TFormatSettings &FormatSettings();

// A decimal number in the settings' form: blanks around it, a sign, digits with at most one
// decimal separator, an optional exponent; no thousands separators. False for anything else,
// an empty text included.
bool TryStrToFloat(const QString &text, double &value, const TFormatSettings &settings = FormatSettings());

// General format with 15 significant digits, the settings' decimal separator, and an exponent
// of the form "E20" / "E-6" where one is needed (the platform's default text of a number).
QString FloatToStr(double value, const TFormatSettings &settings = FormatSettings());

// General format with 15 significant digits as C's "%.15g" writes it (the exponent has at
// least two digits: "1e+20"), with the settings' decimal separator.
QString FormatG15(double value, const TFormatSettings &settings = FormatSettings());

} // namespace rtl
