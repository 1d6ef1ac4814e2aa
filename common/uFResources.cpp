/*
 * Builds the shared image lists from pictures compiled into the program. The constructor creates
 * five lists owned by the module. loadPictures then follows the icon manifest to fill the 22, 32
 * and 16 pixel lists in order. Last, the two disabled lists take grey copies of the filled ones.
 * The global FResources points at the instance from the start of construction, and is cleared when
 * construction fails or when that instance is destroyed.
 */
#include "uFResources.h"

#include "uImageUtils.h"

#include "rtl/SysUtils.h"

#include <QFile>
#include <QImage>
#include <QTextStream>

#include <mutex>

using namespace vcl;

TFResources *FResources = nullptr;

// The pictures live in a static library: its resource must be registered by name before use.
static void initIconResources()
{
    static std::once_flag once;
    // call_once registers the resource a single time, however many instances are built and on
    // whatever thread.
    std::call_once(once, [] { Q_INIT_RESOURCE(uFResources); });
}

namespace {

const QString kResourceRoot = QStringLiteral(":/fresources/");

TImageList *newList(TFResources *owner, const char *name, int size)
{
    auto *list = new TImageList(owner);
    list->Name = name;
    list->SetColorDepth(cd32Bit);
    list->SetWidth(size);
    list->SetHeight(size);
    return list;
}

void addPicture(TImageList *list, int size, const QString &icon)
{
    // For example, size 22 and icon "save" give ":/fresources/22/save.png".
    const QString path = kResourceRoot + QString::number(size) + "/" + icon + ".png";
    const QImage picture(path);
    if (picture.isNull())
        throw rtl::Exception("TFResources: the picture '" + path.toStdString() + "' is missing");
    list->addImage(picture);
}

} // namespace

TFResources::TFResources(rtl::TComponent *AOwner) : rtl::TDataModule(AOwner)
{
    // As the application's form factory does, the global names the instance while it is
    // built, and names nothing when building fails.
    FResources = this;
    try {
        Name = "FResources";
        imlBaseActions22px = newList(this, "imlBaseActions22px", 22);
        imlBaseActions22px_disabled = newList(this, "imlBaseActions22px_disabled", 22);
        imlBaseActions32px = newList(this, "imlBaseActions32px", 32);
        imlBaseActions32px_disabled = newList(this, "imlBaseActions32px_disabled", 32);
        iml16px = newList(this, "iml16px", 16);
        loadPictures();

        // The grey copies must come after loadPictures, because GrayImageList copies only the
        // pictures its source holds at that moment.
        imlBaseActions22px_disabled->Assign(*GrayImageList(imlBaseActions22px));
        imlBaseActions32px_disabled->Assign(*GrayImageList(imlBaseActions32px));
    } catch (...) {
        // The global is cleared before rethrowing so it never points at an object whose
        // construction failed.
        FResources = nullptr;
        throw;
    }
}

TFResources::~TFResources()
{
    // The global is cleared only while it still names this instance, so a newer instance stays
    // registered.
    if (FResources == this) FResources = nullptr;
}

// Fills the three design-time lists in the manifest's order; each list's indexes must run
// 0, 1, 2, ... without gaps, since forms name pictures by index.
void TFResources::loadPictures()
{
    initIconResources();
    QFile manifest(kResourceRoot + "icon-manifest.txt");
    if (!manifest.open(QIODevice::ReadOnly | QIODevice::Text))
        throw rtl::Exception("TFResources: the icon manifest is missing");
    QTextStream in(&manifest);
    int lineNo = 0;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        ++lineNo;
        // Blank lines and '#' lines are skipped but still counted, so lineNo in an error matches
        // the file's line.
        if (line.isEmpty() || line.startsWith('#')) continue;
        const QStringList fields = line.split(' ', Qt::SkipEmptyParts);
        bool numeric = false;
        // Any line without exactly three fields gets index -1 and leaves numeric false, so it is
        // rejected below.
        const int index = fields.size() == 3 ? fields[1].toInt(&numeric) : -1;
        const bool actions = fields.value(0) == "actions";
        const bool small = fields.value(0) == "small";
        TImageList *expect = actions ? imlBaseActions22px : iml16px;
        // "actions 3 x" is accepted only when imlBaseActions22px already holds pictures 0 to 2.
        // The 32 pixel list grows alongside it, so it stays at the same index.
        if (!numeric || !(actions || small) || index != expect->Count())
            throw rtl::Exception("TFResources: icon manifest line " + std::to_string(lineNo)
                                 + " is not the next picture of a list: " + line.toStdString());
        if (actions) {
            addPicture(imlBaseActions22px, 22, fields[2]);
            addPicture(imlBaseActions32px, 32, fields[2]);
        } else {
            addPicture(iml16px, 16, fields[2]);
        }
    }
}
