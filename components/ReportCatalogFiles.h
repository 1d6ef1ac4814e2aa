// Helpers of the report catalogue: path pieces, the kind of a report file by its extension
// (letter case ignored), the picture beside a report, and the values of a category that
// fall back to the defaults of a category missing from the categories file.
#pragma once

#include "TRptCategories.h"

#include "vcl/Graphics.h"

#include <QHash>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace reportcatalog {

// Removes every leading and trailing character of code 32 or below.
QString Trim(const QString &text);
// The file name of a path, and its folder with the final "/".
QString FileNameOf(const QString &path);
QString FolderOf(const QString &path);

// ".xlsx", ".xlsm" or ".xls".
bool IsWorkbook(const QString &path);
// ".xlsx" or ".xlsm": read through the core properties of the package.
bool IsOpenXmlReport(const QString &path);

// The first existing picture beside the report: for a five-character extension the report's
// name without its extension first ("x.png" for "x.xlsx"), then the path without its last
// four characters (which keeps the dot: "x..png"), each with ".png", ".ico", ".jpg" and
// ".bmp". Empty when there is none.
QString ReportIcon(const QString &path);

// ReportIcon for many reports of few folders: each folder is listed once, and only a name
// the listing holds is looked at on disk.
class TReportIcons {
public:
    QString Of(const QString &path);

private:
    // The names of pictures ("*.png", "*.ico", "*.jpg", "*.bmp") a folder holds, each with
    // whether the listing showed it as a regular file; empty optional when it could not be
    // listed.
    using Pictures = std::optional<QHash<QString, bool>>;
    const Pictures &picturesIn(const QString &folder);
    QHash<QString, Pictures> folders_;
};

// What tells a file apart from an edited or replaced one: its device and inode, size, and
// modification and change times (links followed).
struct TFileStamp {
    std::uint64_t Device = 0, Inode = 0;
    std::int64_t Size = 0, Modified = 0, Changed = 0; // times in nanoseconds
    bool operator==(const TFileStamp &) const = default;
};
// Empty when the path names no file that can be reached.
std::optional<TFileStamp> StampOf(const QString &path);

// Order of the category, 0 without a category or without a readable order.
int CategoryOrder(const std::shared_ptr<IXMLCategoryType> &category);
// The description, or fallback when it cannot be read.
QString CategoryDescription(const std::shared_ptr<IXMLCategoryType> &category, const QString &fallback);
// The icon's file name, empty when it cannot be read or would leave the icon folder (an
// absolute path, or a ".." step).
QString CategoryIcon(const std::shared_ptr<IXMLCategoryType> &category);
// The colour text as a colour (a name such as clRed, or a number), else fallback.
vcl::TColor CategoryColor(const std::shared_ptr<IXMLCategoryType> &category, vcl::TColor fallback);

} // namespace reportcatalog
