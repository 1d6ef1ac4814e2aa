// The command strings that the customer display sends for its fixed operations, kept in
// "DEC.ini", section "Commands", so that a display speaking another dialect needs no new
// build. Each text is in the textual command form: "\HH" stands for the byte HH, every other
// character for itself. The defaults are the ESC/POS customer-display commands.
#pragma once

#include "rtl/IniFiles.h"

#include <string>

using AnsiString = std::string; // UTF-8 text limited to the ANSI code page's repertoire

class TESCCommands {
public:
    TESCCommands();
    ~TESCCommands();
    TESCCommands(const TESCCommands &) = delete;
    TESCCommands &operator=(const TESCCommands &) = delete;

    // Reads every key of section "Commands" with the entry's current text as its default,
    // so what the file lacks keeps its value. Does nothing without an INI object.
    void ReadIniFile();
    // Writes every entry under its key (creating the file and the section when missing).
    // Does nothing without an INI object; the INI object's exception reaches the caller.
    void WriteIniFile();

    // Set and freed by the owner of the table, never by the table.
    rtl::TIniFile *FIniFile = nullptr;

    AnsiString CursorRight = "\\09";
    AnsiString CursorLeft = "\\08";
    AnsiString CursorUp = "\\1F\\0A";
    AnsiString CursorDown = "\\0A";
    AnsiString CursorMostRight = "\\1F\\0D";
    AnsiString CursorMostLeft = "\\0D";
    AnsiString CursorHome = "\\0B";
    AnsiString CursorBottom = "\\1FB";
    AnsiString CursorPosition = "\\1F\\24";
    AnsiString Clear = "\\0C";
    AnsiString ClearCursorLine = "\\18";
    AnsiString Blink = "\\1FE";
    AnsiString Initialize = "\\1B\\40";
    AnsiString SelectOverwriteMode = "\\1F\\01";
    AnsiString SelectVerticalScrollMode = "\\1F\\02";
    AnsiString SelectHorizontalScrollMode = "\\1F\\03";
    AnsiString SelfTest = "\\1F\\40";
    AnsiString DisplayTime = "\\1FT";
    AnsiString DisplayTimeContinuously = "\\1FU";
};
