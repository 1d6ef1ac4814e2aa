/*
 * Tests for TSetTouchBtn, a grid of touch buttons laid out in pages of Cols × Rows slots on a host
 * widget. Buttons are added with Add, which needs Host, Cols and Rows set first. Arrange then puts
 * Next and Prev paging buttons into the list and sizes and places every face, and ShowPage and
 * HidePage show one page at a time. Clicks select a button, show its child grid and run its
 * OnClick, while paging faces turn pages. Other cases cover clearing during a click, a host that
 * is destroyed, and the drag handlers of paging faces.
 */
#include "TSetTouchBtn.h"

#include "rtl/Arith.h"
#include "vcl/ImgList.h"

#include "support/Sandbox.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

using namespace vcl;

namespace {

// Runs the deferred deletions of faces, as the event loop would.
void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// The host is a plain QWidget parent and stays hidden unless a test shows it.
std::unique_ptr<QWidget> makeHost(int w, int h, const QString &name = QStringLiteral("pnlGrid"))
{
    auto host = std::make_unique<QWidget>();
    host->setObjectName(name);
    host->resize(w, h);
    return host;
}

// Sets Host, Cols and Rows before any Add, because Add raises when the grid has no host; the
// captions are 1, 2, 3 and so on.
void fill(TSetTouchBtn &grid, QWidget *host, int cols, int rows, int buttons)
{
    grid.Host = host;
    grid.Cols = cols;
    grid.Rows = rows;
    for (int i = 0; i < buttons; ++i) grid.Add()->Caption = QString::number(i + 1);
}

// The captions of the list, page by page ("N" for Next, "P" for Prev).
std::vector<std::string> pages(const TSetTouchBtn &grid)
{
    std::vector<std::string> out;
    // Assumes every page holds exactly PerPage entries, paging buttons included, except perhaps
    // the last, so index i starts a new page when i % P is 0.
    const int P = grid.PerPage();
    for (int i = 0; i < grid.Count; ++i) {
        if (i % P == 0) out.emplace_back();
        const QString c = grid.GetItem(i)->Caption;
        std::string &page = out.back();
        if (!page.empty()) page += ' ';
        page += c == "Next" ? "N" : c == "Prev" ? "P" : c.toStdString();
    }
    return out;
}

// isVisibleTo judges visibility relative to the host, so the count works even when the host itself
// is never shown.
int visibleFaces(QWidget *host)
{
    int n = 0;
    for (auto *face : host->findChildren<TBitBtnWithColor *>())
        if (face->isVisibleTo(host)) ++n;
    return n;
}

} // namespace

TEST(TSetTouchBtn, FieldsAfterConstruction)
{
    TSetTouchBtn grid;
    EXPECT_EQ(grid.Spacing, 0);
    EXPECT_EQ(grid.Factor, 1.0);
    EXPECT_EQ(grid.PagingColor, clBtnFace);
    EXPECT_EQ(grid.SelectedIndex, -1);
    EXPECT_EQ(grid.PageCount, 1);
    EXPECT_EQ(grid.DefaultIndex, -1);
    EXPECT_EQ(grid.Count, 0);
    EXPECT_EQ(grid.ParentButton, nullptr);
    // A grid built with a button as its parent records that button as ParentButton.
    TTouchBtn parent(nullptr);
    TSetTouchBtn child(&parent);
    EXPECT_EQ(child.ParentButton, &parent);
}

TEST(TSetTouchBtn, ArrangeTable)
{
    struct Case {
        int cols, rows, buttons;
        std::vector<std::string> pages;
        int pageCount, itemCount;
    };
    // With 5 × 1 and 12 buttons, page one holds 4 buttons and Next, the middle pages hold Prev, 3
    // buttons and Next, and the last holds Prev and the rest: 4 + 3 + 3 + 2 = 12 over 4 pages.
    // ItemCount counts only those 12, while Count also includes the 6 paging buttons. An empty
    // grid has no pages at all.
    const Case cases[] = {
        {5, 1, 12, {"1 2 3 4 N", "P 5 6 7 N", "P 8 9 10 N", "P 11 12"}, 4, 12},
        {5, 1, 6, {"1 2 3 4 N", "P 5 6"}, 2, 6},
        {5, 1, 5, {"1 2 3 4 5"}, 1, 5},
        {3, 1, 4, {"1 2 N", "P 3 4"}, 2, 4},
        {2, 2, 9, {"1 2 3 N", "P 4 5 N", "P 6 7 N", "P 8 9"}, 4, 9},
        {1, 1, 3, {"1", "2", "3"}, 3, 3},
        // Fewer than three slots per page: no paging buttons, and Arrange ends.
        {1, 1, 6, {"1", "2", "3", "4", "5", "6"}, 6, 6},
        {2, 1, 5, {"1 2", "3 4", "5"}, 3, 5},
        {3, 1, 0, {}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows << " with " << c.buttons);
        auto host = makeHost(400, 300);
        TSetTouchBtn grid;
        fill(grid, host.get(), c.cols, c.rows, c.buttons);
        grid.Arrange();
        EXPECT_EQ(pages(grid), c.pages);
        EXPECT_EQ(grid.PageCount, c.pageCount);
        EXPECT_EQ(grid.ItemCount(), c.itemCount);
        // Count matches the size of Buttons, the list that Arrange extends with paging entries.
        EXPECT_EQ(grid.Count, int(grid.Buttons.size()));
        // A second Arrange gives the same list.
        grid.Arrange();
        EXPECT_EQ(pages(grid), c.pages);
        EXPECT_EQ(grid.Count, int(grid.Buttons.size()));
    }
}

TEST(TSetTouchBtn, FacesAreSizedPlacedAndCentred)
{
    struct Case {
        int w, h, cols, rows, spacing, buttons;
        int buttonWidth, buttonHeight;
        int index, left, top;
    };
    // Each case checks the face size Arrange computes and the geometry of one face. For example,
    // 500 × 300 with 5 columns and spacing 3 gives 97 × 293 faces, placed 98 pixels apart from a
    // left edge of 5.
    const Case cases[] = {
        {500, 300, 5, 1, 3, 5, 97, 293, 0, 5, 3},
        {500, 300, 5, 1, 3, 5, 97, 293, 4, 5 + 4 * 98, 3},
        {200, 100, 2, 2, 0, 4, 99, 49, 3, 100, 50},
        {200, 100, 2, 2, 0, 4, 99, 49, 2, 0, 50},
        // second page of 3 x 1: "Prev" in slot 0 at the left
        {330, 120, 3, 1, 0, 5, 109, 119, 3, 0, 0},
        // a host with no room for its faces (collapsed, or narrower than the spacing): faces
        // of one pixel, never a negative size wrapped around to 65,534
        {0, 0, 5, 1, 3, 5, 1, 1, 0, -4, 0},
        {1, 300, 5, 1, 3, 5, 1, 293, 4, 4, 3},
        {3, 300, 5, 1, 3, 5, 1, 293, 0, -3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " button " << c.index);
        auto host = makeHost(c.w, c.h);
        TSetTouchBtn grid;
        // Spacing is an unsigned 16-bit field, hence the cast.
        grid.Spacing = std::uint16_t(c.spacing);
        fill(grid, host.get(), c.cols, c.rows, c.buttons);
        grid.Arrange();
        EXPECT_EQ(grid.ButtonWidth, c.buttonWidth);
        EXPECT_EQ(grid.ButtonHeight, c.buttonHeight);
        const QRect g = grid.GetItem(c.index)->Button->geometry();
        EXPECT_EQ(g, QRect(c.left, c.top, c.buttonWidth, c.buttonHeight));
    }
}

TEST(TSetTouchBtn, ZeroColsOrRowsRaiseTheDivisionErrorAndEndTheSuspension)
{
    for (const auto &[cols, rows] : {std::pair{0, 2}, std::pair{2, 0}, std::pair{0, 0}}) {
        auto host = makeHost(300, 200);
        TSetTouchBtn grid;
        fill(grid, host.get(), cols, rows, 4);
        // Set to a value Arrange would not leave behind, so reading 1 afterwards shows Arrange
        // reset PageCount even though it raised; updates being enabled on the host shows the
        // suspension ended as well.
        grid.PageCount = 7;
        EXPECT_THROW(grid.Arrange(), rtl::EZeroDivide);
        EXPECT_EQ(grid.PageCount, 1);
        EXPECT_TRUE(host->updatesEnabled());
    }
}

TEST(TSetTouchBtn, ShowPageShowsOnePageAndSelectsTheFirstButton)
{
    auto host = makeHost(500, 100);
    TSetTouchBtn grid;
    fill(grid, host.get(), 5, 1, 6);
    grid.Arrange();
    // Arrange builds and places the faces but leaves them hidden until a page is shown.
    EXPECT_EQ(visibleFaces(host.get()), 0);
    grid.ShowPage(0);
    EXPECT_EQ(visibleFaces(host.get()), 5);
    // Showing a page selects its first button, here index 0.
    EXPECT_EQ(grid.SelectedIndex, 0);
    EXPECT_EQ(grid.Selected, grid.GetItem(0));
    grid.HidePage(0);
    grid.ShowPage(1);
    // 5 × 1 with 6 buttons gives the pages "1 2 3 4 N" and "P 5 6", so page 1 shows three faces.
    EXPECT_EQ(visibleFaces(host.get()), 3);
    EXPECT_EQ(grid.CurrentPage, 1);

    // In an empty grid, ShowPage has nothing to select and leaves the selection at -1.
    TSetTouchBtn empty;
    empty.Host = host.get();
    empty.Cols = empty.Rows = 1;
    empty.ShowPage(0);
    EXPECT_EQ(empty.SelectedIndex, -1);
    EXPECT_EQ(empty.Selected, nullptr);
}

TEST(TSetTouchBtn, SetSelectedIndexBounds)
{
    auto host = makeHost(300, 100);
    TSetTouchBtn grid;
    fill(grid, host.get(), 3, 1, 3);
    // Index 3 is one past the last of three buttons and clears the selection, just as -1 does.
    for (const auto &[index, expected] : {std::pair{-1, -1}, std::pair{0, 0}, std::pair{2, 2}, std::pair{3, -1}}) {
        grid.SetSelectedIndex(index);
        EXPECT_EQ(grid.SelectedIndex, expected) << index;
        EXPECT_EQ(grid.Selected, expected < 0 ? nullptr : grid.GetItem(expected));
    }
    // A button that is not in the grid cannot be selected, and the attempt leaves the selection at
    // -1.
    TTouchBtn stranger(nullptr);
    grid.SelectItem(&stranger);
    EXPECT_EQ(grid.SelectedIndex, -1);
}

TEST(TSetTouchBtn, PagingFacesTakeGlyphsBySizeOrAMarkAsCaption)
{
    // Builds a two-image list whose first image is filled with the given colour, so a pixel of the
    // Prev glyph shows which list it was taken from.
    auto listOf = [](TColor color, int size) {
        auto list = std::make_unique<TImageList>();
        list->SetWidth(size);
        list->SetHeight(size);
        list->SetColorDepth(cd32Bit);
        for (int i = 0; i < 2; ++i) {
            TBitmap b;
            b.SetPixelFormat(pf24bit);
            b.SetSize(size, size);
            b.Canvas().Brush.Color = i == 0 ? color : clBlack;
            b.Canvas().FillRect(Rect(0, 0, size, size));
            list->Add(b);
        }
        return list;
    };
    auto small = listOf(clRed, 16);
    auto large = listOf(clBlue, 32);
    struct Case {
        int w, h;
        bool lists;
        TColor glyph; // of the "Prev" face; -1: no glyph
        QString caption;
    };
    // The widths 330 and 303 and the heights 204 and 101 change one face dimension at a time, and
    // each smaller one alone selects the small list; without lists the faces get < and > as
    // captions.
    const Case cases[] = {
        {330, 204, true, clBlue, ""},   // faces 109 x 203: large
        {303, 204, true, clRed, ""},    // faces 100 x 203: small
        {330, 101, true, clRed, ""},    // faces 109 x 100: small
        {330, 204, false, -1, "<"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        auto host = makeHost(c.w, c.h);
        TSetTouchBtn grid;
        if (c.lists) {
            grid.SmallImages = small.get();
            grid.LargeImages = large.get();
        }
        fill(grid, host.get(), 3, 1, 4);
        grid.Arrange();
        // 3 × 1 with 4 buttons gives "1 2 N" and "P 3 4", so index 2 is Next and index 3 is Prev.
        TTouchBtn *prev = grid.GetItem(3);
        ASSERT_EQ(prev->Caption, "Prev");
        EXPECT_EQ(prev->Button->Hint(), "<");
        EXPECT_EQ(grid.GetItem(2)->Button->Hint(), ">");
        EXPECT_EQ(prev->Button->Font().Size(), 18);
        EXPECT_EQ(prev->Button->Font().Style(), fsBold);
        EXPECT_EQ(prev->Button->Color(), clBtnFace);
        if (c.glyph == -1) {
            EXPECT_TRUE(prev->Button->Glyph().Empty());
            EXPECT_EQ(prev->Button->Caption(), c.caption);
            EXPECT_EQ(grid.GetItem(2)->Button->Caption(), ">");
        } else {
            EXPECT_EQ(prev->Button->Glyph().Canvas().Pixels(2, 2), c.glyph);
        }
    }
}

TEST(TSetTouchBtn, ClicksSelectColourAndShowChildGrids)
{
    auto host = makeHost(300, 100);
    auto childHost = makeHost(300, 100, QStringLiteral("pnlChild"));
    host->show();
    childHost->show();
    TSetTouchBtn grid;
    fill(grid, host.get(), 3, 1, 3);
    std::vector<std::string> clicks;
    for (int i = 0; i < 3; ++i) {
        TTouchBtn *b = grid.GetItem(i);
        // Buttons 1 and 3 are yellow and button 2 has clNone; all three turn lime when selected.
        b->Color = i == 1 ? clNone : clYellow;
        b->SelectedColor = clLime;
        // Each handler checks that the sender is the face itself and records its caption, so the
        // order of OnClick calls can be compared at the end.
        b->SetOnClick([&clicks, b](TComponent *sender) {
            EXPECT_EQ(sender, static_cast<TComponent *>(b->Button.data()));
            clicks.push_back(b->Caption.toStdString());
        });
    }
    for (int i : {0, 1}) {
        TTouchBtn *b = grid.GetItem(i);
        // Buttons 1 and 2 get child grids on a second host, which are expected to show when their
        // button is selected.
        b->Child = std::make_unique<TSetTouchBtn>(b);
        fill(*b->Child, childHost.get(), 2, 1, 2);
        b->Child->Arrange();
    }
    grid.Arrange();
    grid.ShowPage(0);
    ASSERT_EQ(grid.Selected, grid.GetItem(0));

    // Clicking another button selects it and shows its child grid.
    QTest::mouseClick(grid.GetItem(1)->Button, Qt::LeftButton);
    EXPECT_EQ(grid.Selected, grid.GetItem(1));
    EXPECT_EQ(grid.GetItem(1)->Button->Color(), clLime);
    EXPECT_EQ(grid.GetItem(0)->Button->Color(), clYellow);
    EXPECT_EQ(visibleFaces(childHost.get()), 2);
    EXPECT_TRUE(grid.GetItem(1)->Child->GetItem(0)->Button->isVisible());

    // Clicking the next one hides the child of the selected one and shows its own.
    grid.GetItem(0)->Button->click();
    EXPECT_EQ(grid.Selected, grid.GetItem(0));
    EXPECT_FALSE(grid.GetItem(1)->Child->GetItem(0)->Button->isVisible());
    EXPECT_TRUE(grid.GetItem(0)->Child->GetItem(0)->Button->isVisible());
    // the colour as stored: clNone is not replaced here
    EXPECT_EQ(grid.GetItem(1)->Button->Color(), clNone);

    // Clicking the selected one puts its colour back and calls its OnClick only.
    grid.GetItem(0)->Button->click();
    EXPECT_EQ(grid.GetItem(0)->Button->Color(), clYellow);
    EXPECT_EQ(grid.Selected, grid.GetItem(0));
    // "2", then "1", then "1": every click ran OnClick once, including the click on the button
    // that was already selected.
    EXPECT_EQ(clicks, (std::vector<std::string>{"2", "1", "1"}));
}

TEST(TSetTouchBtn, HidePageHidesTheSelectedChildWhenAsked)
{
    auto host = makeHost(300, 100);
    auto childHost = makeHost(300, 100, QStringLiteral("pnlChild"));
    for (const bool hideChildren : {false, true}) {
        TSetTouchBtn grid;
        // With HideChildren false, hiding the page leaves the selected button's child grid on
        // screen; with true it is hidden too.
        grid.HideChildren = hideChildren;
        fill(grid, host.get(), 3, 1, 2);
        TTouchBtn *b = grid.GetItem(1);
        b->Child = std::make_unique<TSetTouchBtn>(b);
        fill(*b->Child, childHost.get(), 2, 1, 2);
        b->Child->Arrange();
        grid.Arrange();
        grid.ShowPage(0);
        b->Button->click();
        ASSERT_EQ(visibleFaces(childHost.get()), 2);
        grid.HidePage(0);
        EXPECT_EQ(visibleFaces(host.get()), 0);
        EXPECT_EQ(visibleFaces(childHost.get()), hideChildren ? 0 : 2) << hideChildren;
        // Clear and the flush free the faces, so the next pass starts with an empty host.
        grid.Clear();
        flushDeletes();
    }
}

TEST(TSetTouchBtn, PagingClicksTurnThePages)
{
    auto host = makeHost(300, 100);
    host->show();
    TSetTouchBtn grid;
    fill(grid, host.get(), 3, 1, 5);
    int pageChanges = 0;
    grid.OnPageChange = [&](TComponent *) { ++pageChanges; };
    grid.Arrange();
    // Entries by index: 0 "1", 1 "2", 2 Next, 3 Prev, 4 "3", 5 Next, 6 Prev, 7 "4", 8 "5".
    ASSERT_EQ(pages(grid), (std::vector<std::string>{"1 2 N", "P 3 N", "P 4 5"}));
    grid.ShowPage(0);
    // Next at index 2 turns to page 1, Next at 5 to page 2, Prev at 6 back to page 1 and Prev at 3
    // to page 0: four page changes.
    QTest::mouseClick(grid.GetItem(2)->Button, Qt::LeftButton);
    EXPECT_EQ(grid.CurrentPage, 1);
    EXPECT_FALSE(grid.GetItem(0)->Button->isVisible());
    EXPECT_TRUE(grid.GetItem(4)->Button->isVisible());
    grid.GetItem(5)->Button->click();
    EXPECT_EQ(grid.CurrentPage, 2);
    grid.GetItem(6)->Button->click();
    grid.GetItem(3)->Button->click();
    EXPECT_EQ(grid.CurrentPage, 0);
    EXPECT_TRUE(grid.GetItem(0)->Button->isVisible());
    EXPECT_EQ(pageChanges, 4);
    // the selection stays where it was
    EXPECT_EQ(grid.Selected, grid.GetItem(0));
}

TEST(TSetTouchBtn, ClearFreesTheFacesAlsoForAnUnnamedHost)
{
    // The second host has an empty object name, so freeing must not depend on the host having a
    // name.
    for (const QString &name : {QStringLiteral("pnlGrid"), QString()}) {
        auto host = makeHost(300, 100, name);
        TSetTouchBtn grid;
        fill(grid, host.get(), 3, 1, 5);
        grid.GetItem(0)->Child = std::make_unique<TSetTouchBtn>(grid.GetItem(0));
        // The child grid shares the parent's host, so its faces are among those the emptiness
        // check below looks for.
        fill(*grid.GetItem(0)->Child, host.get(), 3, 1, 2);
        grid.Arrange();
        grid.ShowPage(0);
        // The weak handle from lifetime() expires once Clear has freed the first button object
        // itself, not only its face.
        std::weak_ptr<void> first = grid.GetItem(0)->lifetime();
        grid.Clear();
        flushDeletes();
        EXPECT_TRUE(first.expired()) << name.toStdString();
        EXPECT_TRUE(host->findChildren<TBitBtnWithColor *>().isEmpty()) << name.toStdString();
        EXPECT_EQ(grid.Count, 0);
        EXPECT_EQ(grid.SelectedIndex, -1);
        EXPECT_EQ(grid.CurrentPage, 0);
    }
}

TEST(TSetTouchBtn, AHandlerThatClearsTheGridDuringItsOwnClick)
{
    auto host = makeHost(300, 100);
    host->show();
    TSetTouchBtn grid;
    fill(grid, host.get(), 3, 1, 3);
    bool clicked = false;
    // The handler clears the grid whose button it is running from; faces are deleted later, so
    // this one is still alive when the click returns.
    grid.GetItem(1)->SetOnClick([&](TComponent *) {
        clicked = true;
        grid.Clear();
        // rebuilds at once, as a catalogue does when it changes level
        fill(grid, host.get(), 3, 1, 2);
        grid.Arrange();
        grid.ShowPage(0);
    });
    grid.Arrange();
    grid.ShowPage(0);
    QTest::mouseClick(grid.GetItem(1)->Button, Qt::LeftButton);
    EXPECT_TRUE(clicked);
    // After the deferred deletions, only the two faces of the rebuilt grid remain on the host.
    flushDeletes();
    EXPECT_EQ(grid.Count, 2);
    EXPECT_EQ(host->findChildren<TBitBtnWithColor *>().size(), 2);
}

TEST(TSetTouchBtn, AClearWhileTheClickLetsMessagesThroughSkipsTheFreedButton)
{
    auto host = makeHost(300, 100);
    TSetTouchBtn grid;
    fill(grid, host.get(), 3, 1, 3);
    bool called = false;
    grid.GetItem(2)->SetOnClick([&](TComponent *) { called = true; });
    grid.Arrange();
    grid.ShowPage(0);
    // Runs inside the click, when it lets pending messages through.
    QMetaObject::invokeMethod(qApp, [&] { grid.Clear(); }, Qt::QueuedConnection);
    // The queued Clear runs before the click reaches the handler, so the freed button's OnClick is
    // not called and the grid ends up empty.
    grid.GetItem(2)->Button->click();
    EXPECT_FALSE(called);
    EXPECT_EQ(grid.Count, 0);
    flushDeletes();
}

TEST(TSetTouchBtn, AHostDestroyedBeforeTheGrid)
{
    auto host = makeHost(300, 100);
    auto grid = std::make_unique<TSetTouchBtn>();
    fill(*grid, host.get(), 3, 1, 5);
    grid->Arrange();
    grid->ShowPage(0);
    // Destroying the host destroys the faces, which are its children, and the grid's pointers to
    // them become null.
    host.reset();
    EXPECT_EQ(grid->Host, nullptr);
    EXPECT_EQ(grid->GetItem(0)->Button, nullptr);
    // Hiding, showing and refreshing tolerate the missing faces, while Arrange, which must build
    // paging faces, raises.
    grid->HidePage(0);
    grid->ShowPage(1);
    grid->GetItem(0)->Refresh();
    EXPECT_THROW(grid->Arrange(), rtl::Exception);
    grid.reset();
    flushDeletes();
}

TEST(TSetTouchBtn, AGridWithoutAHostRaisesBeforeItBuildsAFace)
{
    // Counts top-level windows, so the end can check that no face was created as a window of its
    // own.
    const auto windows = QApplication::topLevelWidgets().size();
    TSetTouchBtn never;
    never.Cols = 3;
    never.Rows = 1;
    try {
        // Add raises before creating a face or an entry, so Count and Buttons stay empty.
        never.Add();
        ADD_FAILURE() << "no exception";
    } catch (const rtl::Exception &e) {
        EXPECT_STREQ(e.what(), "the touch-button grid has no host");
    }
    EXPECT_EQ(never.Count, 0);
    EXPECT_TRUE(never.Buttons.empty());

    // A host that went away: neither Add nor Arrange (which adds paging buttons) makes a face.
    auto host = makeHost(300, 100);
    TSetTouchBtn gone;
    fill(gone, host.get(), 3, 1, 5);
    gone.Arrange();
    host.reset();
    EXPECT_THROW(gone.Add(), rtl::Exception);
    EXPECT_THROW(gone.Insert(0), rtl::Exception);
    EXPECT_THROW(gone.Arrange(), rtl::Exception);
    EXPECT_EQ(gone.Count, 9); // 5 buttons and their paging buttons, as arranged
    // ShowPage without a host returns without creating any widget.
    gone.ShowPage(0);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windows);
    flushDeletes();
}

TEST(TSetTouchBtn, DragOverPagingFacesReachesTheGridsHandlers)
{
    auto host = makeHost(300, 100);
    TSetTouchBtn grid;
    std::vector<TDragState> states;
    int drops = 0;
    grid.OnPagingDragOver = [&](TComponent *, TComponent *, int, int, TDragState state, bool &accept) {
        states.push_back(state);
        accept = true;
    };
    grid.OnPagingDragDrop = [&](TComponent *, TComponent *, int, int) { ++drops; };
    fill(grid, host.get(), 3, 1, 4);
    grid.Arrange();
    // With 3 × 1 and 4 buttons, index 2 is the Next face.
    TBitBtnWithColor *next = grid.GetItem(2)->Button;
    EXPECT_TRUE(next->ControlStyle & csDisplayDragImage);
    QMimeData data;
    // The events go straight to the face, without a real drag, to reach its drag-enter and drop
    // handling.
    QDragEnterEvent enter(QPoint(5, 5), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(next, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(next, &drop);
    // Only the enter event reaches OnPagingDragOver, as dsDragEnter; the drop reaches
    // OnPagingDragDrop once.
    EXPECT_EQ(states, std::vector<TDragState>{dsDragEnter});
    EXPECT_EQ(drops, 1);
    // ordinary faces are no drop targets of the grid's handlers
    QDragEnterEvent other(QPoint(5, 5), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid.GetItem(0)->Button, &other);
    EXPECT_FALSE(other.isAccepted());
}
