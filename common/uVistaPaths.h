// The process-wide known folders and the application's sub-folder, plus two small string
// functions. Paths are UTF-8 text as the file system names them.
#pragma once

#include <string>

using AnsiString = std::string;

class TVistaPaths {
public:
    TVistaPaths();

    // Stores the sub-folder ("/Talvor Informatica/Zoziruzuv") and creates it under the
    // per-user and the common application-data folders; failures are not reported.
    void SetAppSubFolder(const AnsiString &subFolder);
    AnsiString AppDataPath() const;       // the bare per-user application-data folder
    AnsiString CommonAppDataPath() const; // the bare common application-data folder

    AnsiString AppSubFolder;
    AnsiString SecondSubFolder;

private:
    static AnsiString ReadFolder(int csidl, const AnsiString &def);

    AnsiString AppData;
    AnsiString CommonAppData;
    AnsiString PersonalDocs;
    AnsiString CommonDocs;
};

// The one instance, made by the first call and never released.
TVistaPaths *GetVistaPaths();

// Lower-cases the text and upper-cases its first character (ANSI case rules).
// Throws std::out_of_range for an empty text.
AnsiString Capitalize(const AnsiString &text);
// Puts pad in front of text while the text is shorter than width (in bytes of the ANSI
// code page). An empty pad returns the text unchanged.
AnsiString PadLeft(AnsiString text, const AnsiString &pad, int width);
