// Application storage in an INI file and a form's placement kept in it. A storage path is
// "Section\Key" (sections may hold "\" themselves: the last part is the key); a path without
// a section uses the default section. A storage without a file name, or whose file cannot be
// read (a warning names it and the reason), keeps nothing.
#pragma once

#include "rtl/IniFiles.h"
#include "vcl/widgets/Controls.h"

#include <QObject>
#include <QPointer>

#include <memory>

namespace vcl {

enum class TFileLocation { flCustom, flTemp, flWindows, flExeFile, flUserFolder };
using enum TFileLocation;

class TJvAppIniFileStorage : public QObject, public TComponent {
public:
    explicit TJvAppIniFileStorage(rtl::TComponent *owner);
    ~TJvAppIniFileStorage() override;
    std::string ClassName() const override { return "TJvAppIniFileStorage"; }

    QString FileName() const { return fileName_; }
    void SetFileName(const QString &fileName);
    QString DefaultSection = QStringLiteral("");
    TFileLocation Location = flCustom;
    bool AutoFlush = false;  // written to the file after each change
    bool AutoReload = false; // read from the file before each read
    bool SynchronizeFlushReload = false;
    QString BooleanStringTrueValues = QStringLiteral("TRUE, YES, Y");
    QString BooleanStringFalseValues = QStringLiteral("FALSE, NO, N");

    bool ValueStored(const QString &path);
    QString ReadString(const QString &path, const QString &def);
    void WriteString(const QString &path, const QString &value);
    int ReadInteger(const QString &path, int def);
    void WriteInteger(const QString &path, int value);
    bool ReadBoolean(const QString &path, bool def);
    void WriteBoolean(const QString &path, bool value);
    // Removes the path's section and every section below it.
    void DeleteSubTree(const QString &path);

    void Flush();
    void Reload();

private:
    void split(const QString &path, std::string &section, std::string &key) const;
    void changed();
    QString fileName_;
    std::unique_ptr<rtl::TIniFile> ini_;
};

// Keeps the owner form's position, size and state in an application storage under
// AppStoragePath: restored when the form is first shown, saved when it closes while Active.
class TForm;

class TJvFormStorage : public QObject, public TComponent {
public:
    explicit TJvFormStorage(rtl::TComponent *owner);
    std::string ClassName() const override { return "TJvFormStorage"; }

    TJvAppIniFileStorage *AppStorage() const { return appStorage_; }
    void SetAppStorage(TJvAppIniFileStorage *storage) { appStorage_ = storage; }
    QString AppStoragePath() const { return appStoragePath_; }
    void SetAppStoragePath(const QString &path) { appStoragePath_ = path; }
    // While false the placement is neither restored nor saved.
    bool Active = true;

    // Puts the owner form's name in place of "%FORM_NAME%" in the path, as loading the form
    // does, and hooks the form's show and close.
    void Loaded();

    void RestoreFormPlacement();
    void SaveFormPlacement();
    // Erases everything stored under the path.
    void EraseSections();

private:
    TForm *form() const;
    QPointer<TJvAppIniFileStorage> appStorage_;
    QString appStoragePath_;
    bool restored_ = false;
};

} // namespace vcl
