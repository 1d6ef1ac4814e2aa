/*
 * Implements the catalogue helpers declared in the header: splitting paths on '/', testing
 * extensions, finding a picture beside a report, stamping files through stat, and reading category
 * values with fallbacks. ReportIcon and TReportIcons::Of run the same search, reportIcon, and
 * differ only in the existence test they pass in. ReportIcon asks the disk directly, while Of
 * consults a cached listing of the report's folder. The category helpers turn any std::exception
 * from a category's getters into a default value.
 */
#include "ReportCatalogFiles.h"

#include "rtl/FileNames.h"
#include "rtl/SysUtils.h"
#include "vcl/ColorNames.h"

#include <exception>

#include <dirent.h>
#include <sys/stat.h>

namespace reportcatalog {

namespace {

// Returns the extension with its dot, taken from the file name alone, so "a.b/x" gives empty and
// "x.tar.xlsx" gives ".xlsx".
QString extensionOf(const QString &path)
{
    const QString name = FileNameOf(path);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot);
}

bool isExtension(const QString &path, std::initializer_list<const char *> extensions)
{
    const QString extension = extensionOf(path);
    for (const char *e : extensions)
        if (extension.compare(QLatin1String(e), Qt::CaseInsensitive) == 0) return true;
    return false;
}

bool fileExists(const QString &path) { return rtl::FileExists(rtl::EncodeFileName(path)); }

template <class Exists>
QString firstPicture(const QString &base, Exists &&exists)
{
    // The order is fixed, so ".png" wins when several pictures exist.
    for (const char *extension : {".png", ".ico", ".jpg", ".bmp"}) {
        const QString candidate = base + QLatin1String(extension);
        if (exists(candidate)) return candidate;
    }
    return {};
}

template <class Exists>
QString reportIcon(const QString &path, Exists &&exists)
{
    const QString extension = extensionOf(path);
    // A five-character extension such as ".xlsx" is stripped whole first; the fallback always
    // drops four characters, giving "x" for "x.xls" but "x." for "x.xlsx".
    if (extension.size() == 5) {
        const QString picture = firstPicture(path.left(path.size() - extension.size()), exists);
        if (!picture.isEmpty()) return picture;
    }
    return firstPicture(path.left(path.size() - 4), exists);
}

} // namespace

QString Trim(const QString &text)
{
    qsizetype first = 0, last = text.size();
    while (first < last && text[first].unicode() <= 32) ++first;
    while (last > first && text[last - 1].unicode() <= 32) --last;
    return text.mid(first, last - first);
}

// Without a '/', lastIndexOf gives -1, so the whole path is the name and FolderOf yields empty.
QString FileNameOf(const QString &path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

QString FolderOf(const QString &path) { return path.left(path.lastIndexOf(QLatin1Char('/')) + 1); }

bool IsWorkbook(const QString &path) { return isExtension(path, {".xlsx", ".xlsm", ".xls"}); }

bool IsOpenXmlReport(const QString &path) { return isExtension(path, {".xlsx", ".xlsm"}); }

QString ReportIcon(const QString &path) { return reportIcon(path, fileExists); }

QString TReportIcons::Of(const QString &path)
{
    const Pictures &pictures = picturesIn(FolderOf(path));
    // Most reports have no picture: a folder without any is answered from its listing.
    if (pictures && pictures->isEmpty()) return {};
    // Without a listing every candidate goes to disk; with one, a name the listing lacks counts as
    // absent without touching the disk.
    return reportIcon(path, [&](const QString &candidate) {
        if (!pictures) return fileExists(candidate);
        const auto it = pictures->constFind(FileNameOf(candidate));
        if (it == pictures->constEnd()) return false;
        return it.value() || fileExists(candidate); // a link or an unknown type: a regular file behind it?
    });
}

const TReportIcons::Pictures &TReportIcons::picturesIn(const QString &folder)
{
    // A folder is listed once per object and never again, so later changes in it are not seen
    // here.
    auto it = folders_.find(folder);
    if (it != folders_.end()) return *it;
    Pictures names;
    const std::string bytes = rtl::EncodeFileName(folder);
    // An empty folder, from a path without '/', means the current directory. A folder that fails
    // to open is cached as an empty optional, which sends every lookup in it to disk.
    if (DIR *dir = ::opendir(bytes.empty() ? "." : bytes.c_str())) {
        names.emplace();
        while (const dirent *entry = ::readdir(dir)) {
            const QString name = rtl::DecodeFileName(entry->d_name);
            for (const char *extension : {".png", ".ico", ".jpg", ".bmp"})
                if (name.endsWith(QLatin1String(extension))) names->insert(name, entry->d_type == DT_REG);
        }
        ::closedir(dir);
    }
    return *folders_.insert(folder, std::move(names));
}

std::optional<TFileStamp> StampOf(const QString &path)
{
    struct stat st {};
    if (::stat(rtl::EncodeFileName(path).c_str(), &st) != 0) return std::nullopt;
    // For example, 2 s and 5 ns give 2000000005.
    const auto ns = [](const timespec &t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return TFileStamp{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size), ns(st.st_mtim),
                      ns(st.st_ctim)};
}

int CategoryOrder(const std::shared_ptr<IXMLCategoryType> &category)
{
    if (!category) return 0;
    try {
        return category->Get_Order();
    } catch (const std::exception &) {
        return 0; // missing, empty or not a number: as a category missing from the file
    }
}

QString CategoryDescription(const std::shared_ptr<IXMLCategoryType> &category, const QString &fallback)
{
    try {
        return QString::fromStdString(category->Get_Description());
    } catch (const std::exception &) {
        return fallback; // missing, empty or not plain text
    }
}

QString CategoryIcon(const std::shared_ptr<IXMLCategoryType> &category)
{
    QString icon;
    try {
        icon = QString::fromStdString(category->Get_Icon());
    } catch (const std::exception &) {
        return {}; // missing, empty or not plain text: no icon
    }
    // The name comes from a file anyone with access to the report folder may write: it must
    // stay inside the icon folder.
    if (icon.startsWith(QLatin1Char('/'))) return {};
    // Only a whole ".." step is refused: "a/../b" gives empty, while "..x" is kept.
    for (const QString &step : icon.split(QLatin1Char('/')))
        if (step == QLatin1String("..")) return {};
    return icon;
}

vcl::TColor CategoryColor(const std::shared_ptr<IXMLCategoryType> &category, vcl::TColor fallback)
{
    try {
        return vcl::StringToColor(category->Get_Color());
    } catch (const std::exception &) {
        return fallback; // missing, empty, or no colour
    }
}

} // namespace reportcatalog
