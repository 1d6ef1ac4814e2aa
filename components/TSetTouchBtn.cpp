#include "TSetTouchBtn.h"

#include "rtl/Arith.h"
#include "rtl/SysUtils.h"

#include <QCoreApplication>

#include <algorithm>
#include <string>

namespace {

const QString NextCaption = QStringLiteral("Next");
const QString PrevCaption = QStringLiteral("Prev");
const QString NextMark = QStringLiteral(">");
const QString PrevMark = QStringLiteral("<");
const char *const kNoHost = "the touch-button grid has no host";

// A face size from the host's room: a host too small for its faces (collapsed, or narrower
// than the spacing) gives faces of one pixel, never a negative size that would wrap around
// to a huge one.
std::uint16_t faceSize(double room)
{
    return std::uint16_t(std::clamp<std::int64_t>(rtl::Trunc(room), 1, 0xFFFF));
}

// Redraw of the host is held while many faces are made, moved or shown; the host is
// repainted once at the end. Faces are placed by geometry, so there is no layout to hold.
// A host whose redraw is already held (by an owner that builds several grids on it) is left
// to that owner: switching it walks every face on the host, which for many grids on one
// host would cost the square of their faces.
bool suspendRedraw(QWidget *host)
{
    if (!host || !host->updatesEnabled()) return false;
    host->setUpdatesEnabled(false);
    return true;
}

enum : unsigned { RepaintNow = 1, ProcessMessages = 2 };

void resumeRedraw(QWidget *host, bool suspended, unsigned flags)
{
    if (host && suspended) {
        host->setUpdatesEnabled(true);
        if (flags & RepaintNow) host->repaint();
    }
    if (flags & ProcessMessages) QCoreApplication::processEvents();
}

// Binds a face's click to a handler of its button for as long as the button lives: a face
// outlives its button until its deferred deletion.
template <void (TTouchBtn::*Handler)(vcl::TComponent *)>
vcl::TNotifyEvent bound(TTouchBtn *button)
{
    return [button, life = button->lifetime()](vcl::TComponent *sender) {
        if (!life.expired()) (button->*Handler)(sender);
    };
}

} // namespace

bool IsPagingButton(const TTouchBtn *button)
{
    return (button->Caption == NextCaption && button->Hint == NextMark) ||
           (button->Caption == PrevCaption && button->Hint == PrevMark);
}

TSetTouchBtn::TSetTouchBtn() = default;

TSetTouchBtn::TSetTouchBtn(TTouchBtn *AParentButton) : ParentButton(AParentButton) {}

TSetTouchBtn::~TSetTouchBtn()
{
    alive_.reset();
    // No messages are let through here: the grid's owner may be freed as part of a window
    // that is itself being destroyed, and events delivered to it then would crash.
    releaseButtons();
}

TTouchBtn *TSetTouchBtn::GetItem(int index) const
{
    if (index < 0 || index >= int(Buttons.size()))
        throw rtl::EListError("List index out of bounds (" + std::to_string(index) + ")");
    return Buttons[size_t(index)];
}

int TSetTouchBtn::ItemCount() const
{
    // Counted rather than derived from PageCount, so that it also holds for grids of fewer
    // than three slots per page, which have no paging buttons.
    return int(std::count_if(Buttons.begin(), Buttons.end(), [](const TTouchBtn *b) { return !IsPagingButton(b); }));
}

void TSetTouchBtn::SetSelectedIndex(int index)
{
    if (index < 0 || index >= Count) {
        SelectedIndex = -1;
        Selected = nullptr;
    } else {
        SelectedIndex = index;
        Selected = Buttons[size_t(index)];
    }
}

void TSetTouchBtn::SelectItem(TTouchBtn *button)
{
    const auto it = std::find(Buttons.begin(), Buttons.end(), button);
    SetSelectedIndex(it == Buttons.end() ? -1 : int(it - Buttons.begin()));
}

TTouchBtn *TSetTouchBtn::Add() { return Insert(Count); }

TTouchBtn *TSetTouchBtn::Insert(int index)
{
    if (index < 0 || index > Count)
        throw rtl::EListError("List index out of bounds (" + std::to_string(index) + ")");
    // A face without a parent would become a window of its own when its page is shown.
    if (!Host) throw rtl::Exception(kNoHost);
    auto *button = new TTouchBtn(this);
    auto *face = new vcl::TBitBtnWithColor(nullptr, Host.data());
    face->StyleElements = 0;
    face->StyleName.clear();
    face->setVisible(false);
    face->SetLayout(vcl::blGlyphRight);
    face->SetSpacing(0);
    face->SetWordWrap(true);
    face->SetDrawFocusFrame(false);
    face->ModalResult = 0;
    face->ControlStyle |= vcl::csDisplayDragImage;
    face->OnClick = bound<&TTouchBtn::ButtonClick>(button);
    button->Button = face;
    Buttons.insert(Buttons.begin() + index, button);
    ++Count;
    return button;
}

void TSetTouchBtn::setPagingGlyph(TTouchBtn *button, int imageIndex, const QString &caption)
{
    vcl::TBitBtnWithColor *face = button->Button;
    vcl::TImageList *images = face->width() > 100 && face->height() > 100 ? LargeImages : SmallImages;
    if (images)
        images->GetBitmap(imageIndex, face->Glyph());
    else
        face->SetCaption(caption);
}

void TSetTouchBtn::Arrange()
{
    const QPointer<QWidget> host = Host;
    const int P = std::uint16_t(PerPage());
    const bool suspended = suspendRedraw(host);
    auto finish = [&] {
        PageCount = P > 0 ? Count / P + (Count % P > 0 ? 1 : 0) : 1;
        resumeRedraw(host, suspended, ProcessMessages);
    };
    try {
        if (!host) throw rtl::Exception(kNoHost);
        // Old paging buttons out.
        const bool selectionFreed = Selected && IsPagingButton(Selected);
        for (TTouchBtn *&b : Buttons)
            if (IsPagingButton(b)) {
                delete b;
                b = nullptr;
            }
        Buttons.erase(std::remove(Buttons.begin(), Buttons.end(), nullptr), Buttons.end());
        Count = int(Buttons.size());
        if (selectionFreed) SetSelectedIndex(-1);

        // New paging buttons: "Next" in the last slot of a page, "Prev" in the first slot of
        // the following one. Below three slots per page a page could hold nothing else and
        // the walk would never end.
        if (P >= 3) {
            for (int i = 0; i < Count; ++i) {
                if (i == 0) continue;
                if ((i == P - 1 && P < Count) || ((i + 1) % P == 0 && i + 1 < Count && i > P)) {
                    for (const bool forward : {true, false}) {
                        TTouchBtn *paging = Insert(forward ? i : i + 1);
                        paging->Caption = forward ? NextCaption : PrevCaption;
                        paging->Hint = forward ? NextMark : PrevMark;
                        vcl::TBitBtnWithColor *face = paging->Button;
                        face->setVisible(false);
                        face->SetColor(PagingColor);
                        face->SetHint(paging->Hint);
                        face->Font().SetSize(18);
                        face->Font().SetStyle(vcl::fsBold);
                        face->OnClick = bound<&TTouchBtn::PagingClick>(paging);
                        face->OnDragOver = OnPagingDragOver;
                        face->OnDragDrop = OnPagingDragDrop;
                        face->ModalResult = 0;
                    }
                }
            }
        }
        if (Selected) SelectItem(Selected);

        const double room = Spacing * Factor * 2.0;
        ButtonWidth = faceSize(rtl::FDiv(host->width() - room, Cols) - 1.0);
        ButtonHeight = faceSize(rtl::FDiv(host->height() - room, Rows) - 1.0);
        const int top = (host->height() - (ButtonHeight * Rows + Rows - 1)) / 2;
        const int left = (host->width() - (ButtonWidth * Cols + Cols - 1)) / 2;

        const std::weak_ptr<void> alive = alive_;
        const unsigned generation = generation_;
        int page = 0;
        for (int j = 0; j < Count; ++j) {
            TTouchBtn *button = Buttons[size_t(j)];
            const int k = j - P * page;
            const int row = rtl::Div(k, Cols);
            const int column = k - Cols * row;
            if (vcl::TBitBtnWithColor *face = button->Button) {
                face->setGeometry(ButtonWidth * column + left + column, ButtonHeight * row + top + row, ButtonWidth,
                                  ButtonHeight);
                if (button->Caption == PrevCaption && face->Hint() == PrevMark)
                    setPagingGlyph(button, 0, PrevMark);
                else if (button->Caption == NextCaption && face->Hint() == NextMark)
                    setPagingGlyph(button, 1, NextMark);
            }
            if (rtl::Mod(j + 1, P) == 0) ++page;
            if (button->Caption != NextCaption && button->Caption != PrevCaption && button->Hint != NextMark &&
                button->Hint != PrevMark) {
                // The picture of a face on a page not shown waits until its page is.
                const vcl::TBitBtnWithColor *face = button->Button;
                button->RefreshFace(face && !face->isHidden());
                // A message box of Refresh lets clicks through; one of them may have
                // emptied or freed this grid.
                if (alive.expired()) return;
                if (generation != generation_) break;
            }
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void TSetTouchBtn::ShowPage(std::uint16_t page)
{
    const QPointer<QWidget> host = Host;
    const int P = PerPage();
    const std::weak_ptr<void> alive = alive_;
    const unsigned generation = generation_;
    const bool suspended = suspendRedraw(host);
    auto finish = [&] {
        resumeRedraw(host, suspended, RepaintNow);
        CurrentPage = page;
        if (SelectedIndex == -1) SetSelectedIndex(Count > 0 ? 0 : -1);
    };
    try {
        for (int i = P * page; i < P * page + P && i < Count; ++i)
            if (vcl::TBitBtnWithColor *face = Buttons[size_t(i)]->Button; face && face->parentWidget())
                face->setVisible(true);
        // The pictures of the page, now that it shows. A message box about one lets clicks
        // through, which may have emptied or freed this grid.
        for (int i = P * page; i < P * page + P && i < Count; ++i) {
            Buttons[size_t(i)]->ShowPicture();
            if (alive.expired()) {
                resumeRedraw(host, suspended, RepaintNow);
                return;
            }
            if (generation != generation_) break;
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void TSetTouchBtn::HidePage(std::uint16_t)
{
    const QPointer<QWidget> host = Host;
    const int P = PerPage();
    const std::weak_ptr<void> alive = alive_;
    const unsigned generation = generation_;
    const bool suspended = suspendRedraw(host);
    try {
        for (int i = P * CurrentPage; i < P * CurrentPage + P && i < Count; ++i) {
            TTouchBtn *button = Buttons[size_t(i)];
            vcl::TBitBtnWithColor *face = button->Button;
            if (!face) continue;
            face->setVisible(false);
            button->DropPicture();
            if (HideChildren && Selected && button->Child) {
                button->Child->HidePage(0);
                // the child let messages through
                if (alive.expired()) {
                    resumeRedraw(host, suspended, RepaintNow);
                    return;
                }
                if (generation != generation_) break;
            }
        }
    } catch (...) {
        resumeRedraw(host, suspended, RepaintNow | ProcessMessages);
        throw;
    }
    resumeRedraw(host, suspended, RepaintNow | ProcessMessages);
}

void TSetTouchBtn::Clear()
{
    releaseButtons();
    QCoreApplication::processEvents();
}

void TSetTouchBtn::releaseButtons()
{
    const QPointer<QWidget> host = Host;
    const bool suspended = suspendRedraw(host);
    // The list is emptied before the buttons go, so that whatever runs while they are freed
    // (child grids let messages through) sees an empty grid.
    ++generation_;
    std::vector<TTouchBtn *> old;
    old.swap(Buttons);
    Count = 0;
    CurrentPage = 0;
    SetSelectedIndex(-1);
    for (TTouchBtn *button : old) {
        // A face goes at once: a deferred one would live until the event loop runs again,
        // which rebuilds merged into one call never let it do. Only a face whose event is
        // being handled (the click whose handler emptied this grid) is left to its
        // button, which defers it.
        if (vcl::TBitBtnWithColor *face = button->Button; face && !face->InEvent()) delete face;
        delete button;
    }
    if (host && suspended) {
        host->setUpdatesEnabled(true);
        host->update();
    }
}

// ---- the face click handlers of TTouchBtn

void TTouchBtn::ButtonClick(vcl::TComponent *Sender)
{
    const std::weak_ptr<void> life = alive_;
    const QPointer<QObject> sender = Sender ? Sender->object() : nullptr;
    TSetTouchBtn *grid = Owner;
    if (grid->Selected && grid->Selected->Button) grid->Selected->Button->SetColor(grid->Selected->Color);
    if (Child && grid->Selected != this) {
        if (grid->Selected && grid->Selected->Child) {
            grid->Selected->Child->HidePage(0);
            if (life.expired()) return;
        }
        Child->ShowPage(0);
    }
    if (grid->Selected != this) {
        grid->SelectItem(this);
        if (SelectedColor != vcl::clNone && Button) Button->SetColor(SelectedColor);
    }
    QCoreApplication::processEvents();
    // A handler run meanwhile may have freed this button or its face.
    if (life.expired() || (Sender && !sender)) return;
    if (OnClick) {
        const vcl::TNotifyEvent handler = OnClick; // it may free this button
        handler(Sender);
    }
}

void TTouchBtn::PagingClick(vcl::TComponent *Sender)
{
    const std::weak_ptr<void> life = alive_;
    TSetTouchBtn *grid = Owner;
    if (auto *face = dynamic_cast<vcl::TBitBtnWithColor *>(Sender)) {
        if (face->Hint() == PrevMark) {
            grid->HidePage(0);
            if (life.expired()) return;
            if (grid->CurrentPage > 0) grid->ShowPage(std::uint16_t(grid->CurrentPage - 1));
        } else if (face->Hint() == NextMark) {
            grid->HidePage(0);
            if (life.expired()) return;
            grid->ShowPage(std::uint16_t(grid->CurrentPage + 1));
        }
    }
    if (grid->OnPageChange) {
        const vcl::TNotifyEvent handler = grid->OnPageChange;
        handler(Sender);
    }
}
