// A grid of touch buttons inside a host control, one page at a time: when the buttons do
// not fit on one page, "Prev" and "Next" paging buttons are put into the list. A button may
// carry a child grid that its click shows.
#pragma once

#include "TTouchBtn.h"

#include "vcl/Graphics.h"
#include "vcl/ImgList.h"
#include "vcl/widgets/Controls.h"
#include "vcl/widgets/DragDrop.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

class TSetTouchBtn {
public:
    TSetTouchBtn();
    explicit TSetTouchBtn(TTouchBtn *AParentButton);
    ~TSetTouchBtn();
    TSetTouchBtn(const TSetTouchBtn &) = delete;
    TSetTouchBtn &operator=(const TSetTouchBtn &) = delete;

    // Parent of every face; null once the host is destroyed.
    QPointer<QWidget> Host;
    std::int32_t Cols = 0;
    std::int32_t Rows = 0;
    std::uint16_t Spacing = 0;
    double Factor = 1.0;
    bool CaptionWithPicture = false;
    vcl::TColor PagingColor = vcl::clBtnFace;
    // Paging glyphs (image 0 backward, 1 forward) for faces of at most 100 pixels either way,
    // and for larger faces.
    vcl::TImageList *SmallImages = nullptr;
    vcl::TImageList *LargeImages = nullptr;
    bool HideChildren = false;
    std::int32_t Reserved = 0;
    // In display order, paging buttons included; owned.
    std::vector<TTouchBtn *> Buttons;
    // Face size set by Arrange: at least one pixel, however small the host.
    std::uint16_t ButtonWidth = 0;
    std::uint16_t ButtonHeight = 0;
    std::int32_t Count = 0;
    std::int32_t SelectedIndex = -1;
    std::int32_t CurrentPage = 0;
    TTouchBtn *Selected = nullptr;
    vcl::TNotifyEvent OnPageChange;
    std::int32_t PageCount = 1;
    // The button an owner selects when it rebuilds the grid; the grid never reads it.
    std::int32_t DefaultIndex = -1;
    vcl::TDragOverEvent OnPagingDragOver;
    vcl::TDragDropEvent OnPagingDragDrop;
    TTouchBtn *ParentButton = nullptr;

    // Puts the paging buttons in, sizes and places every face, and refreshes the buttons.
    // Raises rtl::EDivByZero for Cols or Rows of 0. With fewer than three slots per page no
    // paging button is put in (a page could not hold both of them and a button).
    void Arrange();
    void ShowPage(std::uint16_t page);
    // Hides the current page (the argument is not used).
    void HidePage(std::uint16_t page);
    TTouchBtn *Add();
    TTouchBtn *Insert(int index);
    // Frees every button with its face and child grid.
    void Clear();
    TTouchBtn *GetItem(int index) const;
    int PerPage() const { return Cols * Rows; }
    // The buttons without the paging buttons.
    int ItemCount() const;
    void SetSelectedIndex(int index);
    void SelectItem(TTouchBtn *button);

private:
    void setPagingGlyph(TTouchBtn *button, int imageIndex, const QString &caption);
    // Clear without letting messages through.
    void releaseButtons();

    // Expires when the grid is freed; counts the Clear calls. Work that lets messages
    // through (a message box, a click handler) checks both before it goes on.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    unsigned generation_ = 0;
};

// A paging button: "Next" with the hint ">", or "Prev" with "<".
bool IsPagingButton(const TTouchBtn *button);
