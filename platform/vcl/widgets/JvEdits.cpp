/*
 * Provides the number check behind the validated edit, the calendar setup of the date edit and the
 * comma-text splitter its hints go through. TJvValidateEdit installs a NumberValidator that holds
 * a pointer back to the edit and reads DecimalPlaces on every check, so changing the places needs
 * no new validator. TJvDateEdit keeps the hints split by SplitCommaText and copies two of them
 * onto the calendar's month buttons.
 */
#include "vcl/widgets/JvEdits.h"

#include "rtl/FormatSettings.h"

#include <QCalendarWidget>
#include <QToolButton>
#include <QValidator>

namespace vcl {

namespace {

class NumberValidator : public QValidator {
public:
    explicit NumberValidator(const TJvValidateEdit *edit) : QValidator(nullptr), edit_(edit) {}

    State validate(QString &input, int &) const override
    {
        // Read on each check, so the separator follows the current format settings rather than
        // those at construction.
        const QChar separator = rtl::FormatSettings().DecimalSeparator;
        int i = 0;
        if (i < input.size() && input[i] == QLatin1Char('-')) ++i;
        bool seenSeparator = false;
        int decimals = 0;
        for (; i < input.size(); ++i) {
            const QChar c = input[i];
            if (c.isDigit() && c.unicode() < 128) {
                // With two places, "-12.34" passes, while "1.234" fails on its third decimal.
                if (seenSeparator && ++decimals > edit_->DecimalPlaces()) return Invalid;
            } else if (c == separator && !seenSeparator && edit_->DecimalPlaces() > 0) {
                seenSeparator = true;
            } else {
                return Invalid;
            }
        }
        // An empty text, a lone "-" and "3." are all Acceptable, so Value() can meet text that is
        // no complete number.
        return Acceptable;
    }

private:
    const TJvValidateEdit *edit_;
};

} // namespace

TJvValidateEdit::TJvValidateEdit(rtl::TComponent *owner, QWidget *parent) : QLineEdit(parent), TCustomEdit(this, owner)
{
    auto *validator = new NumberValidator(this);
    // Parenting to the edit ties the validator's lifetime to it, so edit_ never dangles.
    validator->setParent(this);
    setValidator(validator);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

double TJvValidateEdit::Value() const
{
    double v = 0;
    // When the text fails to parse, such as "" or "-", the result falls back to 0.
    return rtl::TryStrToFloat(text(), v) ? v : 0;
}

TJvDateEdit::TJvDateEdit(rtl::TComponent *owner, QWidget *parent) : QDateEdit(parent), TCustomEdit(this, owner)
{
    setCalendarPopup(true);
    setDate(QDate::currentDate());
}

void TJvDateEdit::SetCalendarHintsCommaText(const QString &commaText)
{
    calendarHints_ = SplitCommaText(commaText);
    applyHints();
}

void TJvDateEdit::applyHints()
{
    QCalendarWidget *calendar = calendarWidget();
    if (!calendar) return;
    // Hints are indexed in the order prev year, prev month, next month, next year; a short list
    // gives empty tooltips, so "A,B" sets only the previous-month hint to "B".
    const auto hint = [&](int i) { return i < calendarHints_.size() ? calendarHints_[i] : QString(); };
    // The buttons are looked up by Qt's internal object names; a button not found is left without
    // a hint.
    if (auto *b = calendar->findChild<QToolButton *>(QStringLiteral("qt_calendar_prevmonth"))) b->setToolTip(hint(1));
    if (auto *b = calendar->findChild<QToolButton *>(QStringLiteral("qt_calendar_nextmonth"))) b->setToolTip(hint(2));
}

QStringList SplitCommaText(const QString &commaText)
{
    QStringList items;
    int i = 0;
    const int n = commaText.size();
    while (i < n) {
        while (i < n && commaText[i] <= QLatin1Char(' ')) ++i;
        if (i >= n) break;
        QString item;
        if (commaText[i] == QLatin1Char('"')) {
            ++i;
            while (i < n) {
                if (commaText[i] == QLatin1Char('"')) {
                    if (i + 1 < n && commaText[i + 1] == QLatin1Char('"')) {
                        item += QLatin1Char('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += commaText[i++];
            }
        } else {
            while (i < n && commaText[i] != QLatin1Char(',') && commaText[i] > QLatin1Char(' ')) item += commaText[i++];
        }
        items << item;
        while (i < n && commaText[i] <= QLatin1Char(' ')) ++i;
        // A trailing comma adds no item ("a," gives one), but ",," between items gives an empty
        // one ("a,,b" gives "a", "", "b").
        if (i < n && commaText[i] == QLatin1Char(',')) ++i;
    }
    return items;
}

} // namespace vcl
