/*
 * Tests for TReportFilter, a component with margins, two fonts, a string list, a connection it
 * owns, and host references it does not own. They check its defaults, that the font setters copy
 * into the filter's own font objects, that the panel reference becomes null when the panel is
 * destroyed, that an owning form frees the filter, and that registering twice still leaves one
 * palette entry.
 */
#include "TReportFilter.h"

#include "rtl/ComponentPalette.h"
#include "vcl/widgets/Forms.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <algorithm>

#include <memory>

using namespace vcl;

TEST(TReportFilter, NewComponentHasItsMarginsAndObjectsOfItsOwn)
{
    rtl::TComponent owner(nullptr);
    // Given an owner, the filter adds itself to the owner's component list, which the count at the
    // end relies on.
    auto *filter = new TReportFilter(&owner);
    EXPECT_EQ(filter->ClassName(), "TReportFilter");
    EXPECT_EQ(filter->Owner(), &owner);
    EXPECT_EQ(filter->TopMargin, 30);
    EXPECT_EQ(filter->LeftMargin, 15);
    EXPECT_EQ(filter->LabelWidth, 150);
    EXPECT_EQ(filter->EditMargin, 10);
    ASSERT_NE(filter->LabelFont(), nullptr);
    ASSERT_NE(filter->EditFont(), nullptr);
    // The two fonts are separate objects, so changing one cannot change the other.
    EXPECT_NE(filter->LabelFont(), filter->EditFont());
    EXPECT_EQ(filter->LabelFont()->Name(), "DejaVu Sans");
    EXPECT_EQ(filter->LabelFont()->Size(), 8);
    // Height is the negative pixel height for the point size at 96 pixels per inch: 8 × 96 / 72 ≈
    // 10.67, rounded to 11.
    EXPECT_EQ(filter->LabelFont()->Height(), -11);
    EXPECT_EQ(filter->Strings()->Count(), 0);
    ASSERT_NE(filter->Connection(), nullptr);
    // The connection is owned by the filter, not by the filter's owner, which is why the owner
    // counts a single component below.
    EXPECT_EQ(filter->Connection()->Owner(), filter);
    // These references start null and are set from outside, as the later tests do with OwnerPanel.
    EXPECT_EQ(filter->CRPE, nullptr);
    EXPECT_EQ(filter->CrystalApplication, nullptr);
    EXPECT_EQ(filter->CrystalActiveXReportViewer, nullptr);
    EXPECT_EQ(filter->OwnerPanel, nullptr);
    EXPECT_FALSE(filter->OnSearchParamValue);
    // freed by its owner, with what it owns
    EXPECT_EQ(owner.ComponentCount(), 1);
}

TEST(TReportFilter, FontsAreCopiedAndKeptAfterTheSourceIsFreed)
{
    // With no owner, the filter lives on the stack and is freed at the end of the test.
    TReportFilter filter(nullptr);
    // Kept so the last check can show that setting a font copies into this object instead of
    // replacing it.
    vcl::TFont *ownLabel = filter.LabelFont();
    {
        auto source = std::make_unique<TFont>();
        source->SetName(QStringLiteral("DejaVu Serif"));
        source->SetSize(12);
        source->SetColor(clMaroon);
        source->SetStyle(fsBold | fsUnderline);
        source->SetCharset(0);
        // Both setters take the font by reference and copy its properties, so the filter keeps
        // them after the source is destroyed at the closing brace.
        filter.SetLabelFont(*source);
        filter.SetEditFont(*source);
        source->SetSize(30); // the caller's font stays the caller's
    }
    for (const TFont *font : {filter.LabelFont(), filter.EditFont()}) {
        EXPECT_EQ(font->Name(), "DejaVu Serif");
        EXPECT_EQ(font->Size(), 12);
        // Size 12 gives a height of -16: 12 × 96 / 72 = 16, negative as for the default font.
        EXPECT_EQ(font->Height(), -16);
        EXPECT_EQ(font->Color(), clMaroon);
        EXPECT_EQ(font->Style(), fsBold | fsUnderline);
        EXPECT_EQ(font->Charset(), 0);
    }
    EXPECT_EQ(filter.LabelFont(), ownLabel);
}

TEST(TReportFilter, HoldsTheHostsReferencesWithoutOwningThem)
{
    TReportFilter filter(nullptr);
    auto panel = std::make_unique<TPanel>(nullptr, nullptr);
    // The filter stores the panel's address but does not own it; the unique_ptr frees the panel.
    filter.OwnerPanel = panel.get();
    // The handler receives the sender and a parameter name, and returns that parameter's value as
    // a QVariant.
    filter.OnSearchParamValue = [](rtl::TObject *, const QString &name) { return QVariant(name + "=1"); };
    EXPECT_EQ(filter.OnSearchParamValue(&filter, QStringLiteral("FECHA")).toString(), "FECHA=1");
    panel.reset();
    // Destroying the panel must reset the reference to null rather than leave the address of a
    // freed panel.
    EXPECT_EQ(filter.OwnerPanel, nullptr);
}

// Placed on a form: the form owns it and frees it, with its connection, when it goes.
TEST(TReportFilter, PlacedOnAFormGoesWithTheForm)
{
    // Sets the caller's flag in its destructor, so the test can see that deleting the form
    // destroyed the filter.
    struct TWatchedFilter : TReportFilter {
        TWatchedFilter(rtl::TComponent *owner, bool &freed) : TReportFilter(owner), freed_(freed) {}
        ~TWatchedFilter() override { freed_ = true; }
        bool &freed_;
    };
    bool freed = false;
    auto *form = new TForm(nullptr, QStringLiteral("FInforme"));
    auto *panel = new TPanel(form, form);
    auto *filter = new TWatchedFilter(form, freed);
    filter->OwnerPanel = panel;
    EXPECT_EQ(filter->Owner(), form);
    EXPECT_EQ(filter->Connection()->Owner(), filter);
    // A copy of the form's component list, taken before the stack filter below joins the list and
    // leaves it.
    const auto owned = form->components();
    EXPECT_NE(std::find(owned.begin(), owned.end(), filter), owned.end());
    {
        TReportFilter onStack(form); // leaves the form's list when it goes first
    }
    // The list is back to the copied size, so deleting the form frees only components that are
    // still alive.
    EXPECT_EQ(form->components().size(), owned.size());
    delete form;
    EXPECT_TRUE(freed);
}

TEST(TReportFilter, RegistersOnTheTalvorPage)
{
    // Registering twice must not add a second palette entry; the count below expects exactly one.
    TReportFilterUnit::Register();
    TReportFilterUnit::Register();
    const auto classes = rtl::RegisteredComponents("Talvor");
    EXPECT_EQ(std::count(classes.begin(), classes.end(), "TReportFilter"), 1);
}
