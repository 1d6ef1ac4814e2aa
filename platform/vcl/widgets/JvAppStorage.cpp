/*
 * Keeps settings in an INI file addressed by backslash paths, and saves and restores a form's
 * placement through it. A path splits at its last backslash into section and key. When AutoReload
 * is set, reads load the file again first; when AutoFlush is set, writes save it. Without a loaded
 * file, reads return their defaults and writes do nothing. Form storage attaches hooks to its
 * owning form when loaded: the first show restores the saved geometry, and each close saves it
 * under the path with %FORM_NAME% replaced by the form's name.
 */
#include "vcl/widgets/JvAppStorage.h"

#include "vcl/widgets/Forms.h"

#include <QtGlobal>

namespace vcl {

TJvAppIniFileStorage::TJvAppIniFileStorage(rtl::TComponent *owner)
    : QObject(ObjectOf(owner)), TComponent(this, owner)
{
}

TJvAppIniFileStorage::~TJvAppIniFileStorage() = default;

void TJvAppIniFileStorage::SetFileName(const QString &fileName)
{
    fileName_ = fileName;
    Reload();
}

void TJvAppIniFileStorage::Reload()
{
    // Reset first, so an empty name or a failed load leaves no file behind.
    ini_.reset();
    if (fileName_.isEmpty()) return;
    try {
        ini_ = std::make_unique<rtl::TIniFile>(fileName_.toStdString());
    } catch (const rtl::EIniFileException &e) {
        // A file that cannot be read keeps nothing, as a storage without a file name.
        qWarning("%s", e.what());
    }
}

void TJvAppIniFileStorage::Flush()
{
    if (ini_) ini_->UpdateFile();
}

void TJvAppIniFileStorage::split(const QString &path, std::string &section, std::string &key) const
{
    QString p = path;
    while (p.startsWith(QLatin1Char('\\'))) p.remove(0, 1);
    // For example, \Forms\Main\Width gives section Forms\Main and key Width, while a bare Width
    // goes to DefaultSection.
    const int slash = p.lastIndexOf(QLatin1Char('\\'));
    section = (slash < 0 ? DefaultSection : p.left(slash)).toStdString();
    key = p.mid(slash + 1).toStdString();
}

void TJvAppIniFileStorage::changed()
{
    if (AutoFlush) Flush();
}

bool TJvAppIniFileStorage::ValueStored(const QString &path)
{
    if (AutoReload) Reload();
    if (!ini_) return false;
    std::string section, key;
    split(path, section, key);
    return ini_->ValueExists(section, key);
}

QString TJvAppIniFileStorage::ReadString(const QString &path, const QString &def)
{
    if (AutoReload) Reload();
    if (!ini_) return def;
    std::string section, key;
    split(path, section, key);
    // A missing key gives def rather than an empty string.
    if (!ini_->ValueExists(section, key)) return def;
    return QString::fromStdString(ini_->ReadString(section, key, ""));
}

void TJvAppIniFileStorage::WriteString(const QString &path, const QString &value)
{
    // Writes never reload, so they go to the file as last loaded.
    if (!ini_) return;
    std::string section, key;
    split(path, section, key);
    ini_->WriteString(section, key, value.toStdString());
    changed();
}

int TJvAppIniFileStorage::ReadInteger(const QString &path, int def)
{
    bool ok = false;
    // A missing or non-numeric value gives def.
    const int v = ReadString(path, QString()).toInt(&ok);
    return ok ? v : def;
}

void TJvAppIniFileStorage::WriteInteger(const QString &path, int value) { WriteString(path, QString::number(value)); }

bool TJvAppIniFileStorage::ReadBoolean(const QString &path, bool def)
{
    // Comparison trims both the stored value and each list item and ignores case. A value found in
    // both lists counts as true, and one found in neither, or an empty one, gives def.
    const QString v = ReadString(path, QString()).trimmed();
    const auto in = [&](const QString &list) {
        for (const QString &item : list.split(QLatin1Char(',')))
            if (item.trimmed().compare(v, Qt::CaseInsensitive) == 0) return true;
        return false;
    };
    if (v.isEmpty()) return def;
    if (in(BooleanStringTrueValues)) return true;
    if (in(BooleanStringFalseValues)) return false;
    return def;
}

void TJvAppIniFileStorage::WriteBoolean(const QString &path, bool value)
{
    const QString list = value ? BooleanStringTrueValues : BooleanStringFalseValues;
    // The first entry of the matching list is written, trimmed.
    WriteString(path, list.split(QLatin1Char(',')).value(0).trimmed());
}

void TJvAppIniFileStorage::DeleteSubTree(const QString &path)
{
    if (AutoReload) Reload();
    if (!ini_) return;
    // Deletes the section named by the path and every section below it, ignoring case. For
    // example, Forms removes Forms and Forms\Main but not FormsOld.
    QString root = path;
    while (root.startsWith(QLatin1Char('\\'))) root.remove(0, 1);
    while (root.endsWith(QLatin1Char('\\'))) root.chop(1);
    if (root.isEmpty()) root = DefaultSection;
    rtl::TStringList sections;
    ini_->ReadSections(sections);
    for (int i = 0; i < sections.Count(); ++i) {
        const QString name = QString::fromStdString(sections[i]);
        if (name.compare(root, Qt::CaseInsensitive) == 0 ||
            name.startsWith(root + QLatin1Char('\\'), Qt::CaseInsensitive))
            ini_->EraseSection(sections[i]);
    }
    // Flushes under AutoFlush even when no section matched.
    changed();
}

// ---- form storage

TJvFormStorage::TJvFormStorage(rtl::TComponent *owner) : QObject(ObjectOf(owner)), TComponent(this, owner)
{
}

TForm *TJvFormStorage::form() const { return dynamic_cast<TForm *>(Owner()); }

void TJvFormStorage::Loaded()
{
    TForm *f = form();
    if (!f) return;
    // The form name is substituted once here, so later hooks use the final path. Without an owning
    // form, no hooks are added.
    appStoragePath_.replace(QStringLiteral("%FORM_NAME%"), f->Name());
    f->showHooks.push_back([this] {
        // Only the first show restores the placement; later shows keep the current geometry.
        if (!restored_) RestoreFormPlacement();
        restored_ = true;
    });
    f->closeHooks.push_back([this] { SaveFormPlacement(); });
}

void TJvFormStorage::RestoreFormPlacement()
{
    TForm *f = form();
    // A stored Width marks a saved placement; without it, nothing is restored.
    if (!Active || !appStorage_ || !f || !appStorage_->ValueStored(appStoragePath_ + QStringLiteral("Width"))) return;
    const int left = appStorage_->ReadInteger(appStoragePath_ + QStringLiteral("Left"), f->x());
    const int top = appStorage_->ReadInteger(appStoragePath_ + QStringLiteral("Top"), f->y());
    const int width = appStorage_->ReadInteger(appStoragePath_ + QStringLiteral("Width"), f->width());
    const int height = appStorage_->ReadInteger(appStoragePath_ + QStringLiteral("Height"), f->height());
    f->setGeometry(left, top, width, height);
    // The geometry is set before maximizing, so leaving the maximized state returns to the saved
    // size.
    if (appStorage_->ReadBoolean(appStoragePath_ + QStringLiteral("Maximized"), false)) f->showMaximized();
}

void TJvFormStorage::SaveFormPlacement()
{
    TForm *f = form();
    if (!Active || !appStorage_ || !f) return;
    // A maximized form saves its normal geometry, so the restored size is not the screen size.
    const QRect r = f->isMaximized() ? f->normalGeometry() : f->geometry();
    appStorage_->WriteInteger(appStoragePath_ + QStringLiteral("Left"), r.x());
    appStorage_->WriteInteger(appStoragePath_ + QStringLiteral("Top"), r.y());
    appStorage_->WriteInteger(appStoragePath_ + QStringLiteral("Width"), r.width());
    appStorage_->WriteInteger(appStoragePath_ + QStringLiteral("Height"), r.height());
    appStorage_->WriteBoolean(appStoragePath_ + QStringLiteral("Maximized"), f->isMaximized());
}

void TJvFormStorage::EraseSections()
{
    if (appStorage_) appStorage_->DeleteSubTree(appStoragePath_);
}

} // namespace vcl
