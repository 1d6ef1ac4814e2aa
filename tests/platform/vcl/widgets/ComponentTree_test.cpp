// One tree of owners for forms, controls and headless components: a form frees what it owns,
// visual or not; a control inside a Qt parent goes with that parent and never twice.
#include "vcl/widgets/Forms.h"
#include "vcl/widgets/Menus.h"
#include "vcl/widgets/StdCtrls.h"

#include <gtest/gtest.h>

#include <QPointer>

#include <algorithm>

using namespace vcl;

namespace {

// A headless component that counts its destruction.
class TProbe : public rtl::TComponent {
public:
    TProbe(rtl::TComponent *owner, int &freed) : rtl::TComponent(owner), freed_(freed) {}
    ~TProbe() override { ++freed_; }

private:
    int &freed_;
};

bool owns(const rtl::TComponent &owner, const rtl::TComponent *c)
{
    const auto list = owner.components();
    return std::find(list.begin(), list.end(), c) != list.end();
}

} // namespace

TEST(ComponentTree, AFormFreesWhatItOwnsVisualOrNot)
{
    int freed = 0;
    auto *form = new TForm(nullptr, QStringLiteral("FHost"));
    auto *probe = new TProbe(form, freed);
    auto *module = new rtl::TDataModule(form);
    new TProbe(module, freed);
    QPointer<TButton> button = new TButton(form, form);
    QPointer<TPopupMenu> menu = new TPopupMenu(form);
    auto *early = new TProbe(form, freed);

    EXPECT_EQ(probe->Owner(), form);
    EXPECT_EQ(button->Owner(), form);
    EXPECT_TRUE(owns(*form, module) && owns(*form, button) && owns(*form, menu));
    const int count = form->ComponentCount();
    delete early; // leaves its owner's list
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(form->ComponentCount(), count - 1);

    delete form;
    EXPECT_EQ(freed, 3); // the probe and the module's probe
    EXPECT_TRUE(button.isNull());
    EXPECT_TRUE(menu.isNull());
}

TEST(ComponentTree, AControlInAnotherParentOutlivesItsOwnerWithoutIt)
{
    auto *owner = new TForm(nullptr, QStringLiteral("FOwner"));
    auto *host = new TForm(nullptr, QStringLiteral("FHost"));
    QPointer<TButton> button = new TButton(owner, host);
    delete owner;
    ASSERT_FALSE(button.isNull());
    EXPECT_EQ(button->Owner(), nullptr);
    delete host;
    EXPECT_TRUE(button.isNull());
}

TEST(ComponentTree, TheRootSeesTheNameAndClassOfAControl)
{
    TForm form(nullptr, QStringLiteral("FHost"));
    auto *button = new TButton(&form, &form);
    button->SetName(QStringLiteral("btnAceptar"));
    const rtl::TComponent *root = button;
    EXPECT_EQ(root->Name, "btnAceptar");
    EXPECT_EQ(root->ClassName(), "TButton");
    EXPECT_EQ(static_cast<const rtl::TComponent &>(form).Name, "FHost");
}
