#include "vcl/widgets/Dialogs.h"

#include <QApplication>
#include <QMessageBox>

namespace vcl {

namespace {

TDialogAnswerer &answerer()
{
    static TDialogAnswerer current;
    return current;
}

int showQtMessageBox(const TDialogRequest &request)
{
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(request.Caption);
    box.setText(request.Text);
    switch (request.Flags & 0xF0) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    switch (request.Flags & 0xF) {
    case MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
    }
    switch (box.exec()) {
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return IDOK;
    }
}

} // namespace

TDialogAnswerer SetDialogAnswerer(TDialogAnswerer a)
{
    TDialogAnswerer previous = std::move(answerer());
    answerer() = std::move(a);
    return previous;
}

int MessageBox(const QString &text, const QString &caption, unsigned flags)
{
    const TDialogRequest request{caption, text, flags};
    if (answerer()) return answerer()(request);
    return showQtMessageBox(request);
}

void ShowMessage(const QString &text) { MessageBox(text, QApplication::applicationName(), MB_OK); }

} // namespace vcl
