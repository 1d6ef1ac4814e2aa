// Basic controls: labels, buttons, edits, check boxes, memos and list boxes.
#pragma once

#include "vcl/Graphics.h"
#include "vcl/widgets/Controls.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

namespace vcl {

class TImageList;

// Background colour of a control (system colours resolved); the control fills its background.
void SetControlColor(QWidget *widget, TColor color);
// Text colour of a control.
void SetFontColor(QWidget *widget, TColor color);

// A text label that reports itself as no window control.
class TLabel : public QLabel, public TControl {
public:
    TLabel(rtl::TComponent *owner, QWidget *parent);
    std::string ClassName() const override { return "TLabel"; }
    bool IsWinControl() const override { return false; }
    QString Caption() const { return text(); }
    void SetCaption(const QString &caption) { setText(caption); }
};

// A push button bound to an optional action and image list; the action's caption and image index
// overwrite its own when the action changes.
class TButton : public QPushButton, public TControl {
public:
    TButton(rtl::TComponent *owner, QWidget *parent);
    std::string ClassName() const override { return "TButton"; }

    QString Caption() const { return text(); }
    void SetCaption(const QString &caption) { setText(caption); }
    // The image list is held as a plain pointer and read again whenever the image index changes,
    // so it must outlive the button.
    const TImageList *Images() const { return images_; }
    void SetImages(const TImageList *images);
    int ImageIndex() const { return imageIndex_; }
    void SetImageIndex(int index);
    // Sets the left padding through a style sheet, which replaces any style sheet set before.
    void SetImageMarginLeft(int margin);

    // Executes the bound action, else runs OnClick. A click of the button comes here.
    virtual void Click();
    TNotifyEvent OnClick;

protected:
    void ActionChange() override;

private:
    void updateIcon();
    const TImageList *images_ = nullptr;
    int imageIndex_ = -1;
};

// Behaves exactly as TButton; only the class name differs.
class TBitBtn : public TButton {
public:
    using TButton::TButton;
    std::string ClassName() const override { return "TBitBtn"; }
};

// Single-line text edit with the edit-control base.
class TEdit : public QLineEdit, public TCustomEdit {
public:
    TEdit(rtl::TComponent *owner, QWidget *parent);
    std::string ClassName() const override { return "TEdit"; }
    QString Text() const { return text(); }
    void SetText(const QString &value) { setText(value); }
    void SelectAll() { selectAll(); }
};

class TCheckBox : public QCheckBox, public TControl {
public:
    TCheckBox(rtl::TComponent *owner, QWidget *parent);
    std::string ClassName() const override { return "TCheckBox"; }
    bool Checked() const { return isChecked(); }
    void SetChecked(bool value) { setChecked(value); }
};

class TMemo : public QPlainTextEdit, public TCustomMemo {
public:
    TMemo(rtl::TComponent *owner, QWidget *parent);
    std::string ClassName() const override { return "TMemo"; }
    QString Text() const { return toPlainText(); }
    QStringList Lines() const { return LinesOf(toPlainText()); }
    // Lines are joined with '\n', so an empty list gives an empty text.
    void SetLines(const QStringList &lines) { setPlainText(lines.join(QLatin1Char('\n'))); }
};

class TListBox : public QListWidget, public TControl {
public:
    TListBox(rtl::TComponent *owner, QWidget *parent);
    std::string ClassName() const override { return "TListBox"; }
    // Copies every row's text at call time; later changes to the list are not reflected in the
    // returned copy.
    QStringList Items() const;
    void AddItem(const QString &text) { addItem(text); }
};

} // namespace vcl
