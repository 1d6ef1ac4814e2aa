// Popup menus of controls, opened by real right clicks on the window.
#include "vcl/widgets/ComCtrls.h"
#include "vcl/widgets/Forms.h"
#include "vcl/widgets/Grids.h"
#include "vcl/widgets/Menus.h"
#include "vcl/widgets/StdCtrls.h"
#include "vcl/widgets/SynEdit.h"

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include <functional>

using namespace vcl;

TEST(TControl, PopupMenuOpensAtTheClickPointInEveryControl)
{
    TForm form(nullptr, QStringLiteral("PopupForm"));
    auto *layout = new QVBoxLayout(&form);
    auto *menu = new TPopupMenu(&form);
    auto *item = new TMenuItem(menu);
    item->SetCaption(QStringLiteral("Exportar"));
    menu->Add(item);

    // Each case makes one kind of control on the form: a list view with a header, grids, a list
    // box, edits and a plain button.
    struct Case {
        const char *name;
        std::function<TControl *()> make;
    };
    const Case cases[] = {
        {"TListView",
         [&] {
             auto *lv = new TListView(&form, &form);
             lv->AddColumn()->SetCaption(QStringLiteral("Cliente"));
             lv->AddItem()->SetCaption(QStringLiteral("Ana"));
             return lv;
         }},
        {"TStringGrid", [&] { return new TStringGrid(&form, &form); }},
        {"TDBGrid", [&] { return new TDBGrid(&form, &form); }},
        {"TListBox", [&] { return new TListBox(&form, &form); }},
        {"TMemo", [&] { return new TMemo(&form, &form); }},
        {"TSynEdit", [&] { return new TSynEdit(&form, &form); }},
        {"TButton", [&] { return new TButton(&form, &form); }},
    };
    std::vector<std::pair<const char *, TControl *>> controls;
    for (const Case &c : cases) {
        TControl *control = c.make();
        // All controls share one menu, so it is hidden after each click before the next control is
        // tried.
        control->SetPopupMenu(menu);
        layout->addWidget(control->widget());
        controls.emplace_back(c.name, control);
    }
    form.resize(400, 900);
    form.show();
    // Right clicks go to the real window, so it must be exposed first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    for (const auto &[name, control] : controls) {
        SCOPED_TRACE(name);
        // The point a user clicks lies in the viewport of a scrolling control, below its header.
        QWidget *target = control->widget();
        // Scrolling controls take clicks in their viewport, so the point is mapped from there
        // rather than from a header or frame.
        if (auto *area = qobject_cast<QAbstractScrollArea *>(target)) target = area->viewport();
        const QPoint click(12, 9);
        // The point is mapped into form coordinates because the event is sent to the top-level
        // window.
        QTest::mouseClick(form.windowHandle(), Qt::RightButton, {}, target->mapTo(&form, click));
        ASSERT_TRUE(menu->isVisible());
        // The menu must record where it opened, which is the click point in global coordinates.
        EXPECT_EQ(menu->PopupPoint(), target->mapToGlobal(click));
        menu->hide();
    }
}
