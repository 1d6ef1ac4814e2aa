/*
 * Holds one lazily built settings object seeded from the system locale and converts numbers under
 * it. Parsing rewrites the text in C form ('.', ASCII digits) for std::from_chars. Formatting uses
 * printf's %.15g and then swaps '.' for the settings' separator.
 */
#include "rtl/FormatSettings.h"

#include <QLocale>

#include <charconv>
#include <cstdio>
#include <string>

namespace rtl {

TFormatSettings &FormatSettings()
{
    // Initialised once on the first call; because a reference is returned, changes made by callers
    // persist.
    static TFormatSettings settings = [] {
        TFormatSettings s;
        const QLocale locale = QLocale::system();
        if (!locale.decimalPoint().isEmpty()) s.DecimalSeparator = locale.decimalPoint().at(0);
        if (!locale.groupSeparator().isEmpty()) s.ThousandSeparator = locale.groupSeparator().at(0);
        const QString currency = locale.currencySymbol(QLocale::CurrencySymbol);
        if (!currency.isEmpty()) s.CurrencyString = currency;
        return s;
    }();
    return settings;
}

bool TryStrToFloat(const QString &text, double &value, const TFormatSettings &settings)
{
    const QString t = text.trimmed();
    std::string plain; // the number in C form, for from_chars
    int i = 0;
    const int n = t.size();
    if (i < n && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-'))) {
        if (t[i] == QLatin1Char('-')) plain += '-';
        ++i;
    }
    int digits = 0;
    // Only ASCII digits are copied: QChar::isDigit is also true for digits of other scripts, which
    // from_chars cannot read.
    for (; i < n && t[i].isDigit() && t[i].unicode() < 128; ++i, ++digits) plain += char(t[i].unicode());
    if (i < n && t[i] == settings.DecimalSeparator) {
        plain += '.';
        for (++i; i < n && t[i].isDigit() && t[i].unicode() < 128; ++i, ++digits) plain += char(t[i].unicode());
    }
    // At least one digit is required before or after the separator, so "5." and ".5" pass this
    // check while a lone sign or separator does not.
    if (digits == 0) return false;
    if (i < n && (t[i] == QLatin1Char('e') || t[i] == QLatin1Char('E'))) {
        plain += 'e';
        ++i;
        if (i < n && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-'))) plain += char(t[i++].unicode());
        int expDigits = 0;
        for (; i < n && t[i].isDigit() && t[i].unicode() < 128; ++i, ++expDigits) plain += char(t[i].unicode());
        if (expDigits == 0) return false;
    }
    if (i != n) return false;
    double v = 0;
    const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), v);
    // The whole of plain must be consumed; an out-of-range value such as "1e400" reports an error
    // and returns false.
    if (ec != std::errc() || end != plain.data() + plain.size()) return false;
    value = v;
    return true;
}

namespace {

QString withSeparator(QString text, const TFormatSettings &settings)
{
    text.replace(QLatin1Char('.'), settings.DecimalSeparator);
    return text;
}

} // namespace

QString FormatG15(double value, const TFormatSettings &settings)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    return withSeparator(QString::fromLatin1(buffer), settings);
}

QString FloatToStr(double value, const TFormatSettings &settings)
{
    QString text = FormatG15(value, settings);
    const int e = text.indexOf(QLatin1Char('e'));
    if (e < 0) return text;
    // "1.5e+20" -> "1.5E20", "1e-06" -> "1E-6"
    QString exponent = text.mid(e + 1);
    const bool negative = exponent.startsWith(QLatin1Char('-'));
    // In %g output the 'e' is always followed by '+' or '-', so removing the first character drops
    // only the sign.
    exponent.remove(0, 1);
    while (exponent.size() > 1 && exponent.startsWith(QLatin1Char('0'))) exponent.remove(0, 1);
    return text.left(e) + QLatin1Char('E') + (negative ? QStringLiteral("-") : QString()) + exponent;
}

} // namespace rtl
