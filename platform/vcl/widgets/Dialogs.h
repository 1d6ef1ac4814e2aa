// Message boxes go through one seam: by default a modal Qt message box, in tests an answerer
// that returns the chosen button at once.
#pragma once

#include <QString>

#include <functional>

namespace vcl {

enum : unsigned { MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_YESNO = 0x4, MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20,
                  MB_ICONWARNING = 0x30, MB_ICONINFORMATION = 0x40 };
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

} // namespace vcl
