#include "vcl/widgets/Forms.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QTest>
#include <QWindow>

#include <functional>
#include <memory>

using namespace vcl;

namespace {

// A form that asks for its own task-bar entry while it is created, as application windows do.
class TAppWindowForm : public TForm {
public:
    TAppWindowForm() : TForm(nullptr, QStringLiteral("AppWindowForm"))
    {
        OnCreate = [this](TComponent *) {
            ++created;
            SetAppWindowStyle();
        };
    }
    int created = 0;
};

} // namespace

TEST(TForm, AppWindowIsVisibleWithItsStyleHoweverItWasMade)
{
    struct Case {
        const char *name;
        std::function<TAppWindowForm *()> make;
    };
    const Case cases[] = {
        {"CreateForm", [] { return CreateForm<TAppWindowForm>(); }},
        // Without CreateForm the form is created at its first show.
        {"plain new", [] { return new TAppWindowForm; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TAppWindowForm> form(c.make());
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        EXPECT_TRUE(form->isVisible());
        EXPECT_EQ(form->windowType(), Qt::Window);
        EXPECT_EQ(form->created, 1);
        ASSERT_NE(form->windowHandle(), nullptr);
        EXPECT_TRUE(form->windowHandle()->isVisible());
        EXPECT_EQ(form->windowHandle()->transientParent(), nullptr);
    }
}

TEST(TForm, AppWindowStyleOnAShownFormKeepsItShown)
{
    TForm form(nullptr, QStringLiteral("ShownForm"));
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    ASSERT_EQ(form.windowType(), Qt::Dialog);
    form.SetAppWindowStyle();
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.windowType(), Qt::Window);
}

// Captions sized for the Windows fonts fit when these families resolve to faces of their
// metrics (packages fonts-liberation2 and fonts-wine, installed by scripts/install-deps).
TEST(TForm, WindowsFontFamiliesResolveToFacesOfTheirMetrics)
{
    TForm form(nullptr, QStringLiteral("FontForm"));
    const struct {
        const char *family;
        const char *face;
    } cases[] = {
        {"Arial", "Liberation Sans"},
        {"Arial Black", "Liberation Sans"},
        {"Segoe UI", "Liberation Sans"},
        {"Tahoma", "Tahoma"},
    };
    for (const auto &c : cases) {
        QFont font(QString::fromLatin1(c.family));
        font.setPixelSize(13);
        EXPECT_EQ(QFontInfo(font).family().toStdString(), c.face) << c.family;
    }
}
