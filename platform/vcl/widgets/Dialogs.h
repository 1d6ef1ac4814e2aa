// Message boxes go through one seam: by default a modal Qt message box, in tests an answerer
// that returns the chosen button at once.
#pragma once

#include "vcl/widgets/Controls.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace vcl {

enum : unsigned { MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_YESNO = 0x4, MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20,
                  MB_ICONWARNING = 0x30, MB_ICONINFORMATION = 0x40, MB_DEFBUTTON2 = 0x100 };
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

struct TDialogRequest {
    QString Caption;
    QString Text;
    unsigned Flags = MB_OK;
};

// Replaces how message boxes are shown; an empty function restores the Qt message box.
// Returns the previous answerer.
using TDialogAnswerer = std::function<int(const TDialogRequest &)>;
TDialogAnswerer SetDialogAnswerer(TDialogAnswerer answerer);

// The platform's simple message box: the text, the application's name as caption, OK.
void ShowMessage(const QString &text);
// A message box with caption, icon and buttons (MB_ flags); the chosen button (ID values).
int MessageBox(const QString &text, const QString &caption, unsigned flags);

// File dialogs go through a seam of their own: by default a modal QFileDialog, in tests an
// answerer that returns the chosen path at once (nullopt: cancelled).
struct TFileDialogRequest {
    bool Save = false;
    QString Title;
    QString Filter; // the platform's form: "Description|*.a|Description|*.b;*.c"
    QString DefaultExt;
    QString FileName; // the proposed file (path or name)
};
using TFileDialogAnswerer = std::function<std::optional<QString>(const TFileDialogRequest &)>;
TFileDialogAnswerer SetFileDialogAnswerer(TFileDialogAnswerer answerer);

// The file dialogs of the platform: Execute shows the dialog and, when a file is chosen,
// puts its path into FileName and returns true.
class TOpenDialog : public QObject, public TComponent {
public:
    explicit TOpenDialog(rtl::TComponent *owner);
    std::string ClassName() const override { return "TOpenDialog"; }
    virtual bool Execute();

    QString DefaultExt;
    QString FileName;
    QString Filter;
    QString Title;

protected:
    virtual bool isSave() const { return false; }
};

class TSaveDialog : public TOpenDialog {
public:
    using TOpenDialog::TOpenDialog;
    std::string ClassName() const override { return "TSaveDialog"; }

protected:
    bool isSave() const override { return true; }
};

// The platform's filter ("Text|*.txt|All|*.*") as Qt's name filters.
QStringList NameFiltersOf(const QString &filter);

} // namespace vcl
