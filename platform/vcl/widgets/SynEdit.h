// The syntax editor, as a plain-text editor: its lines are what the system reads of it.
#pragma once

#include "vcl/widgets/Controls.h"

#include <QPlainTextEdit>

namespace vcl {

class TSynEdit : public QPlainTextEdit, public TControl {
public:
    TSynEdit(rtl::TComponent *owner, QWidget *parent);
    std::string ClassName() const override { return "TSynEdit"; }
    QString Text() const { return toPlainText(); }
    QStringList Lines() const { return LinesOf(toPlainText()); }
    void SetLines(const QStringList &lines) { setPlainText(lines.join(QLatin1Char('\n'))); }
};

} // namespace vcl
