/*
 * Tests the shared resource module against the icon manifest in the source tree and the pictures
 * of the installed icon theme. One TFResources instance, owned by a static application component,
 * is created before the fixture's tests and deleted after them, so all of them see the same five
 * image lists. manifestList parses the manifest into an index-to-icon map for one list, and
 * themePicture loads the matching theme picture in the same pixel format as the lists so whole
 * images can be compared. The last test runs outside the fixture and needs the fixture's instance
 * to be gone, which the suite teardown ensures.
 */
#include "uFResources.h"

#include "uImageUtils.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QTextStream>

#include <map>
#include <memory>

using namespace vcl;

namespace {

// index -> icon of one list of the manifest in the source tree.
std::map<int, QString> manifestList(const QString &list)
{
    // SOURCE_DIR is a string literal joined to the path at compile time. A manifest line is "list
    // index icon", such as "actions 0 actions/window-close", which maps 0 to
    // "actions/window-close". Lines with another field count or another list name are skipped, and
    // a repeated index keeps its last icon.
    QFile file(SOURCE_DIR "/resources/icon-manifest.txt");
    // EXPECT rather than ASSERT, since ASSERT cannot return from a function that returns a value.
    // A failed open leaves the map empty, so the caller's size checks fail instead.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    std::map<int, QString> out;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QStringList f = in.readLine().split(' ', Qt::SkipEmptyParts);
        if (f.size() == 3 && f[0] == list) out[f[1].toInt()] = f[2];
    }
    return out;
}

// Converting to ARGB32 makes QImage equality compare pixels and not formats. A missing file gives
// a null image, which then fails the comparison.
QImage themePicture(int size, const QString &icon)
{
    return QImage(QString("/usr/share/icons/oxygen/base/%1x%1/%2.png").arg(size).arg(icon))
        .convertToFormat(QImage::Format_ARGB32);
}

} // namespace

class TFResourcesTest : public ::testing::Test {
protected:
    // Suite-level setup builds the lists once for every test. application is static, so it
    // outlives resources.
    static void SetUpTestSuite() { resources = new TFResources(&application); }
    static void TearDownTestSuite()
    {
        // The pointer is reset so nothing in the suite can reach the freed instance.
        delete resources;
        resources = nullptr;
    }
    static rtl::TComponent application;
    static TFResources *resources;
};
rtl::TComponent TFResourcesTest::application(nullptr);
TFResources *TFResourcesTest::resources = nullptr;

TEST_F(TFResourcesTest, FiveListsOfTheirSizeDepthAndCount)
{
    // Constructing TFResources is expected to publish the instance in the global FResources.
    EXPECT_EQ(FResources, resources);
    EXPECT_EQ(resources->Owner(), &application);
    struct Case {
        TImageList *list;
        const char *name;
        int size;
        int count;
    } cases[] = {
        {resources->imlBaseActions22px, "imlBaseActions22px", 22, 246},
        {resources->imlBaseActions22px_disabled, "imlBaseActions22px_disabled", 22, 246},
        {resources->imlBaseActions32px, "imlBaseActions32px", 32, 246},
        {resources->imlBaseActions32px_disabled, "imlBaseActions32px_disabled", 32, 246},
        {resources->iml16px, "iml16px", 16, 45},
    };
    // Each list must be square, 32-bit, owned by the resource module and hold its expected count:
    // 246 for the action lists and their grey copies, 45 for the small list.
    for (const Case &c : cases) {
        EXPECT_EQ(c.list->Name, c.name);
        EXPECT_EQ(c.list->Owner(), resources) << c.name;
        EXPECT_EQ(c.list->Width(), c.size) << c.name;
        EXPECT_EQ(c.list->Height(), c.size) << c.name;
        EXPECT_EQ(c.list->ColorDepth(), cd32Bit) << c.name;
        EXPECT_EQ(c.list->Count(), c.count) << c.name;
    }
    // The five lists plus the two lists the grey copies were made in.
    EXPECT_EQ(resources->ComponentCount(), 7);
}

// Every compiled picture is the manifest's icon, unchanged, at its index: forms rely on the
// order (0 close, 51 backup, 78 restore, 87 export, 97 look-up, 138 OK, 139 reset window
// settings, 171 tabbed view).
TEST_F(TFResourcesTest, PicturesFollowTheManifest)
{
    // The counts must match the compiled lists, so a manifest line that is added or dropped fails
    // here before any picture comparison.
    const auto actions = manifestList("actions");
    const auto small = manifestList("small");
    ASSERT_EQ(actions.size(), 246u);
    ASSERT_EQ(small.size(), 45u);
    const std::map<int, QString> named = {
        {0, "actions/window-close"}, {51, "actions/document-save"}, {78, "actions/document-revert"},
        {87, "actions/document-export"}, {97, "actions/edit-find"}, {138, "actions/dialog-ok"},
        {139, "actions/edit-clear"}, {171, "actions/tab-new"}};
    // at() fails loudly if a named index is missing from the manifest.
    for (const auto &[index, icon] : named) EXPECT_EQ(actions.at(index), icon) << index;
    for (const auto &[index, icon] : actions) {
        // The same icon name is drawn from the theme's 22 and 32 pixel folders, so both sizes must
        // keep the same order.
        EXPECT_EQ(resources->imlBaseActions22px->image(index), themePicture(22, icon)) << index;
        EXPECT_EQ(resources->imlBaseActions32px->image(index), themePicture(32, icon)) << index;
    }
    for (const auto &[index, icon] : small) EXPECT_EQ(resources->iml16px->image(index), themePicture(16, icon)) << index;
}

TEST_F(TFResourcesTest, DisabledListsAreTheGreyCopies)
{
    const std::pair<TImageList *, TImageList *> pairs[] = {
        {resources->imlBaseActions22px, resources->imlBaseActions22px_disabled},
        {resources->imlBaseActions32px, resources->imlBaseActions32px_disabled}};
    // The copy and the grey list it yields belong to this local owner, so both are freed at the
    // end of the test.
    rtl::TComponent owner(nullptr);
    for (auto [normal, disabled] : pairs) {
        TImageList copy(&owner);
        // GrayImageList works on a copy, which keeps the shared list untouched for later tests.
        copy.Assign(*normal);
        const TImageList *grey = GrayImageList(&copy);
        // ASSERT stops at the first differing picture rather than reporting all 246.
        for (int i = 0; i < normal->Count(); ++i) ASSERT_EQ(disabled->image(i), grey->image(i)) << i;
        // A fully transparent corner of the close picture stays transparent; every pixel is
        // grey and light.
        EXPECT_EQ(qAlpha(normal->image(0).pixel(0, 0)), 0);
        // The whole pixel is 0, not just its alpha: masked pixels carry no colour.
        EXPECT_EQ(disabled->image(0).pixel(0, 0), 0u);
        const QImage &close = disabled->image(0);
        for (int y = 0; y < close.height(); ++y)
            for (int x = 0; x < close.width(); ++x) {
                const QRgb p = close.pixel(x, y);
                if (qAlpha(p) == 0) continue;
                EXPECT_EQ(qAlpha(p), 255);
                // GrayTone maps any colour to 128 plus half its channel average, so an opaque grey
                // pixel can never be darker than 0x80.
                EXPECT_TRUE(qRed(p) == qGreen(p) && qGreen(p) == qBlue(p) && qRed(p) >= 0x80) << x << "," << y;
            }
    }
}

TEST(TFResources, GlobalNamesTheLivingInstanceOnly)
{
    // Holds only once the fixture suite's teardown has deleted its instance.
    ASSERT_EQ(FResources, nullptr);
    {
        rtl::TComponent application(nullptr);
        // No delete here: the owner frees the instance when it leaves scope, and its destruction
        // must clear the global.
        auto *instance = new TFResources(&application);
        EXPECT_EQ(FResources, instance);
    } // the owner frees it
    EXPECT_EQ(FResources, nullptr);
}
