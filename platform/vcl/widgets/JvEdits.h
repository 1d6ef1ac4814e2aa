// The validated number edit and the date edit.
#pragma once

#include "vcl/widgets/Controls.h"

#include <QDate>
#include <QDateEdit>
#include <QLineEdit>
#include <QStringList>

namespace vcl {

// A number edit: digits, a leading minus and, with decimal places, the decimal separator of
// the current format settings followed by at most that many digits.
class TJvValidateEdit : public QLineEdit, public TCustomEdit {
public:
    TJvValidateEdit(rtl::TComponent *owner, QWidget *parent);
    std::string ClassName() const override { return "TJvValidateEdit"; }

    int DecimalPlaces() const { return decimalPlaces_; }
    void SetDecimalPlaces(int places) { decimalPlaces_ = places < 0 ? 0 : places; }
    QString Text() const { return text(); }
    // The number shown (0 for an empty or partial text).
    double Value() const;

private:
    int decimalPlaces_ = 0;
};

// A date edit with a drop-down calendar.
class TJvDateEdit : public QDateEdit, public TCustomEdit {
public:
    TJvDateEdit(rtl::TComponent *owner, QWidget *parent);
    std::string ClassName() const override { return "TJvDateEdit"; }

    QDate Date() const { return date(); }
    void SetDate(const QDate &value) { setDate(value); }

    // Hints of the calendar's previous year, previous month, next month and next year
    // buttons (the calendar here has month buttons only; the year hints are kept).
    QStringList CalendarHints() const { return calendarHints_; }
    // Sets them from comma text: items separated by commas, each optionally in double quotes
    // (a doubled quote inside stands for one).
    void SetCalendarHintsCommaText(const QString &commaText);

private:
    void applyHints();
    QStringList calendarHints_;
};

// Splits comma text as the platform's string lists read it.
QStringList SplitCommaText(const QString &commaText);

} // namespace vcl
