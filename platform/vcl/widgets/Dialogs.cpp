/*
 * Runs message boxes and file dialogs, with an optional replaceable answer function for each.
 * MessageBox and TOpenDialog::Execute build a request and hand it to the installed answerer when
 * there is one, otherwise to a modal Qt dialog parented to the active window. SetDialogAnswerer
 * and SetFileDialogAnswerer return the previous function, so a caller can restore it afterward.
 */
#include "vcl/widgets/Dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace vcl {

namespace {

TDialogAnswerer &answerer()
{
    // An empty function here means real dialogs are shown.
    static TDialogAnswerer current;
    return current;
}

int showQtMessageBox(const TDialogRequest &request)
{
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(request.Caption);
    box.setText(request.Text);
    // The high four flag bits choose the icon. Any other value shows none.
    switch (request.Flags & 0xF0) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    const bool second = request.Flags & MB_DEFBUTTON2;
    // The low four bits choose the buttons; anything but OK/Cancel or Yes/No shows only OK.
    // MB_DEFBUTTON2 makes the second button the default.
    switch (request.Flags & 0xF) {
    case MB_OKCANCEL:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box.setDefaultButton(second ? QMessageBox::Cancel : QMessageBox::Ok);
        break;
    case MB_YESNO:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(second ? QMessageBox::No : QMessageBox::Yes);
        break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
    }
    switch (box.exec()) {
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    // Any result other than Cancel, Yes or No, including OK, is reported as IDOK.
    default: return IDOK;
    }
}

} // namespace

TDialogAnswerer SetDialogAnswerer(TDialogAnswerer a)
{
    // The old function is moved out before the new one is stored, so the caller gets it intact.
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

// ---- file dialogs

namespace {

TFileDialogAnswerer &fileAnswerer()
{
    static TFileDialogAnswerer current;
    return current;
}

std::optional<QString> showQtFileDialog(const TFileDialogRequest &request)
{
    QFileDialog dialog(QApplication::activeWindow(), request.Title);
    dialog.setAcceptMode(request.Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Saving accepts any name, while opening requires an existing file.
    dialog.setFileMode(request.Save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setNameFilters(NameFiltersOf(request.Filter));
    dialog.setDefaultSuffix(request.DefaultExt);
    if (!request.FileName.isEmpty()) dialog.selectFile(request.FileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first();
}

} // namespace

TFileDialogAnswerer SetFileDialogAnswerer(TFileDialogAnswerer a)
{
    TFileDialogAnswerer previous = std::move(fileAnswerer());
    fileAnswerer() = std::move(a);
    return previous;
}

QStringList NameFiltersOf(const QString &filter)
{
    QStringList result;
    const QStringList parts = filter.split(QLatin1Char('|'));
    // The filter alternates descriptions and patterns. "Text|*.txt;*.log|All|*.*" gives "Text
    // (*.txt *.log)" and "All (*.*)", and a trailing description without patterns is dropped.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        const QString patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts).join(QLatin1Char(' '));
        // Qt reads the patterns from the parentheses of the description.
        result << (parts[i].contains(QLatin1Char('(')) ? parts[i] : parts[i] + QStringLiteral(" (") + patterns + u')');
    }
    return result;
}

TOpenDialog::TOpenDialog(rtl::TComponent *owner) : QObject(ObjectOf(owner)), TComponent(this, owner) {}

bool TOpenDialog::Execute()
{
    const TFileDialogRequest request{isSave(), Title, Filter, DefaultExt, FileName};
    // The answerer's result is used in place of showing a dialog.
    const std::optional<QString> chosen = fileAnswerer() ? fileAnswerer()(request) : showQtFileDialog(request);
    if (!chosen) return false;
    // FileName changes only when a file is chosen; on cancel it keeps its previous value.
    FileName = *chosen;
    return true;
}

} // namespace vcl
