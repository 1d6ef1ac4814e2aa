/*
 * Sets up the editor with the system fixed-width font, no line wrapping, and Tab moving focus.
 */
#include "vcl/widgets/SynEdit.h"

#include <QFontDatabase>

namespace vcl {

TSynEdit::TSynEdit(rtl::TComponent *owner, QWidget *parent) : QPlainTextEdit(parent), TControl(this, owner)
{
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setTabChangesFocus(true);
}

} // namespace vcl
