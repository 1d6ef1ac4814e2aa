// A customer pole display on a serial line (9600 baud, 8N1). One call per display action;
// the bytes of most actions come from the command table loaded from "DEC.ini" at
// construction. No port failure ever reaches the host: each one becomes a line of the error
// file "display.log" (both files under the common application-data folder and the
// application's sub-folder), and the component stays usable. A command table that cannot be
// read (not a regular file, no permission) is such a line too, and the defaults stay.
#pragma once

#include "TESCCommands.h"

#include "rtl/Classes.h"
#include "rtl/IniFiles.h"
#include "win32/winbase.h"

#include <cstdint>
#include <string>

class TDisplayTPV : public rtl::TComponent {
public:
    explicit TDisplayTPV(rtl::TComponent *owner);
    ~TDisplayTPV() override;
    std::string ClassName() const override { return "TDisplayTPV"; }

    // Opens and configures the device named by Port; a port already open is closed first.
    // A path that is not a terminal device is refused (and never written).
    void InitPort();
    // Sends the bytes as they are, all of them (a short write is continued).
    void Send(const std::string &data);
    // Sends the text in the display's code page (OEM 850); backslashes are not parsed.
    void Print(const AnsiString &text);

    // The bytes that a text in the textual command form stands for.
    static std::string ASCIITOHEX(const AnsiString &text);
    static std::string ConstructCommand(const AnsiString &text) { return ASCIITOHEX(text); }
    // The value of up to four leading hexadecimal characters of a NUL-ended string.
    static int HexToInt(const char *characters);

    void CursorRight();
    void CursorLeft();
    void CursorUp();
    void CursorDown();
    void CursorMostRight();
    void CursorMostLeft();
    void CursorHome();
    void CursorBottom();
    void CursorPosition(std::uint32_t col, std::uint32_t row);
    void Clear();
    void ClearCursorLine();
    void Blink(const char *text);
    void Initialize();
    void SelectOverwriteMode();
    void SelectVerticalScrollMode();
    void SelectHorizontalScrollMode();
    void SelfTest();
    void DisplayTime(std::uint16_t hours, std::uint16_t minutes);
    void DisplayTimeContinuously();
    void SelectCharacterSet(char characterSet);
    void TurnAnunciatorONOFF(std::uint32_t row, std::uint32_t col);
    void SetMode(char mode);
    void SetSetModeMask(const AnsiString &mask) { FModeMask = mask; }

    // Published properties.
    const std::string &Port() const { return FPort; }
    void SetPort(const std::string &value) { FPort = value; }
    std::uint32_t ColCount() const { return FColCount; }
    void SetColCount(std::uint32_t value) { FColCount = value; }
    std::uint32_t RowCount() const { return FRowCount; }
    void SetRowCount(std::uint32_t value) { FRowCount = value; }

    // The error file keeps its newest lines within this many bytes.
    static constexpr std::size_t MaxErrorFileSize = 1024 * 1024;

private:
    void FSendCommand(const AnsiString &command, const std::string &parameters = {});
    void FWriteError(const std::string &text) noexcept;
    static std::string FCommonFile(const char *name);

    win32::HANDLE FHandle = win32::INVALID_HANDLE_VALUE;
    std::string FPort;
    AnsiString FModeMask;
    std::uint32_t FColCount = 20;
    std::uint32_t FRowCount = 2;
    TESCCommands *FESCCommands = nullptr;
    rtl::TIniFile *FIniFile = nullptr;
};

namespace TDisplayTPVUnit {
// Puts TDisplayTPV on the palette page "Talvor".
void Register();
} // namespace TDisplayTPVUnit
