#include "TDisplayTPV.h"

#include "uVistaPaths.h"

#include "rtl/CodePage.h"
#include "rtl/ComponentPalette.h"
#include "rtl/SafeFiles.h"
#include "rtl/StringList.h"
#include "rtl/SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

using namespace win32;

namespace {

// A port failure inside InitPort or Send: the error file's message and, for Send, the
// last-error code of the call that failed (taken at once, before anything else can change it).
struct EDisplayPort {
    std::string message;
    DWORD code = 0;
};

// Bytes the line takes in the ANSI file: one per character (a character the code page
// lacks is written as one '?'), plus CR LF.
std::size_t ansiLineSize(const std::string &utf8)
{
    std::size_t n = 2;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The error file's text (UTF-8): opened without following a link (nor hanging on a FIFO),
// and only its last MaxErrorFileSize bytes are read, whatever its size.
std::string readErrorFile(const std::string &path)
{
    const std::unique_ptr<rtl::TFileStream> file = rtl::OpenRegularFileForRead(path);
    const std::int64_t size = file->Size();
    const std::int64_t bound = static_cast<std::int64_t>(TDisplayTPV::MaxErrorFileSize);
    std::string bytes(static_cast<std::size_t>(std::min(size, bound)), '\0');
    file->SetPosition(size - static_cast<std::int64_t>(bytes.size()));
    file->ReadBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    if (size > bound) bytes.erase(0, bytes.find('\n') + 1); // a line cut by the bound is dropped
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
    return rtl::AnsiToUtf8(bytes);
}

} // namespace

TDisplayTPV::TDisplayTPV(rtl::TComponent *owner) : rtl::TComponent(owner)
{
    FPort.clear();
    FModeMask = std::string("\x04\x01M<MODE>\x17");
    FColCount = 20;
    FRowCount = 2;
    FHandle = INVALID_HANDLE_VALUE;
    FESCCommands = new TESCCommands();
    try {
        FIniFile = new rtl::TIniFile(FCommonFile("DEC.ini"));
    } catch (const rtl::EIniFileException &e) {
        // A command table that cannot be read leaves the defaults; the reason goes to the log.
        FWriteError(e.what());
    }
    FESCCommands->FIniFile = FIniFile;
    FESCCommands->ReadIniFile();
}

TDisplayTPV::~TDisplayTPV()
{
    delete FIniFile;
    delete FESCCommands;
    if (FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
}

std::string TDisplayTPV::FCommonFile(const char *name)
{
    TVistaPaths *paths = GetVistaPaths();
    return paths->CommonAppDataPath() + paths->AppSubFolder + "/" + name;
}

void TDisplayTPV::InitPort()
{
    try {
        // A second open of the same device would be refused (it is held exclusively), and
        // the old handle would leak.
        if (FHandle != INVALID_HANDLE_VALUE) {
            CloseHandle(FHandle);
            FHandle = INVALID_HANDLE_VALUE;
        }
        FHandle = CreateFileW(FPort, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
        if (FHandle == INVALID_HANDLE_VALUE) throw EDisplayPort{"Error abriendo puerto", GetLastError()};
        // Only a terminal device is a port: anything else (a regular file named by mistake)
        // would otherwise receive the display's bytes.
        DCB current{};
        if (!GetCommState(FHandle, &current)) {
            const DWORD code = GetLastError();
            CloseHandle(FHandle);
            FHandle = INVALID_HANDLE_VALUE;
            throw EDisplayPort{"Error abriendo puerto", code};
        }
        DCB dcb{};
        dcb.DCBlength = sizeof(DCB);
        // A line left at other settings would show garbage: a port that cannot be
        // configured is reported and not used.
        if (!BuildCommDCBW("baud=9600 parity=N data=8 stop=1", &dcb) || !SetCommState(FHandle, &dcb)) {
            const DWORD code = GetLastError();
            CloseHandle(FHandle);
            FHandle = INVALID_HANDLE_VALUE;
            throw EDisplayPort{"Error configurando puerto", code};
        }
    } catch (const EDisplayPort &e) {
        FWriteError(e.message);
    }
}

void TDisplayTPV::Send(const std::string &data)
{
    try {
        if (FHandle == INVALID_HANDLE_VALUE) throw EDisplayPort{"Error, el puerto no está abierto", GetLastError()};
        std::size_t done = 0;
        while (done < data.size()) {
            DWORD written = 0;
            if (!WriteFile(FHandle, data.data() + done, static_cast<DWORD>(data.size() - done), &written, nullptr)) {
                const DWORD code = GetLastError();
                if (code == ERROR_IO_PENDING) return; // the system goes on with it
                throw EDisplayPort{"Error enviando datos al puerto", code};
            }
            if (written == 0) throw EDisplayPort{"Error enviando datos al puerto", EIO};
            done += written;
        }
    } catch (const EDisplayPort &e) {
        FWriteError(e.message + " | " + std::to_string(e.code));
    }
}

void TDisplayTPV::Print(const AnsiString &text) { Send(rtl::Utf8ToOem(text)); }

int TDisplayTPV::HexToInt(const char *characters)
{
    int value = 0;
    for (int i = 0; i < 4 && characters[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(characters[i]);
        int digit;
        if (c >= 0x2A && c <= 0x3F)
            digit = c & 0x0F;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = value * 16 + digit;
    }
    return value;
}

std::string TDisplayTPV::ASCIITOHEX(const AnsiString &text)
{
    const std::string bytes = rtl::Utf8ToAnsi(text);
    const std::size_t length = bytes.size();
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] != '\\') {
            out += bytes[i];
            continue;
        }
        char pair[3] = {0, 0, 0};
        std::size_t taken = 0;
        while (taken < 2 && i + 1 + taken < length) {
            pair[taken] = bytes[i + 1 + taken];
            ++taken;
        }
        out += static_cast<char>(HexToInt(pair) & 0xFF);
        i += taken;
    }
    return out;
}

void TDisplayTPV::FSendCommand(const AnsiString &command, const std::string &parameters)
{
    // Parameters are bytes already: parsing them would turn a value of 92 (a backslash)
    // into an escape and lose it.
    Send(ConstructCommand(command) + parameters);
}

void TDisplayTPV::CursorRight() { FSendCommand(FESCCommands->CursorRight); }
void TDisplayTPV::CursorLeft() { FSendCommand(FESCCommands->CursorLeft); }
void TDisplayTPV::CursorUp() { FSendCommand(FESCCommands->CursorUp); }
void TDisplayTPV::CursorDown() { FSendCommand(FESCCommands->CursorDown); }
void TDisplayTPV::CursorMostRight() { FSendCommand(FESCCommands->CursorMostRight); }
void TDisplayTPV::CursorMostLeft() { FSendCommand(FESCCommands->CursorMostLeft); }
void TDisplayTPV::CursorHome() { FSendCommand(FESCCommands->CursorHome); }
void TDisplayTPV::CursorBottom() { FSendCommand(FESCCommands->CursorBottom); }

void TDisplayTPV::CursorPosition(std::uint32_t col, std::uint32_t row)
{
    FSendCommand(FESCCommands->CursorPosition, {static_cast<char>(col & 0xFF), static_cast<char>(row & 0xFF)});
}

void TDisplayTPV::Clear() { FSendCommand(FESCCommands->Clear); }
void TDisplayTPV::ClearCursorLine() { FSendCommand(FESCCommands->ClearCursorLine); }
// The text goes out in the display's code page, as Print sends it.
void TDisplayTPV::Blink(const char *text) { FSendCommand(FESCCommands->Blink, rtl::Utf8ToOem(text ? text : "")); }
void TDisplayTPV::Initialize() { FSendCommand(FESCCommands->Initialize); }
void TDisplayTPV::SelectOverwriteMode() { FSendCommand(FESCCommands->SelectOverwriteMode); }
void TDisplayTPV::SelectVerticalScrollMode() { FSendCommand(FESCCommands->SelectVerticalScrollMode); }
void TDisplayTPV::SelectHorizontalScrollMode() { FSendCommand(FESCCommands->SelectHorizontalScrollMode); }
void TDisplayTPV::SelfTest() { FSendCommand(FESCCommands->SelfTest); }

void TDisplayTPV::DisplayTime(std::uint16_t hours, std::uint16_t minutes)
{
    if (hours > 23 || minutes > 59) return;
    FSendCommand(FESCCommands->DisplayTime, {static_cast<char>(hours), static_cast<char>(minutes)});
}

void TDisplayTPV::DisplayTimeContinuously() { FSendCommand(FESCCommands->DisplayTimeContinuously); }

void TDisplayTPV::SelectCharacterSet(char characterSet)
{
    Send(ConstructCommand("\\04\x01I") + characterSet + '\x0F');
}

void TDisplayTPV::TurnAnunciatorONOFF(std::uint32_t row, std::uint32_t col)
{
    if (row >= FRowCount || col >= FColCount) return;
    FSendCommand("\\1F\\23" + std::to_string(row) + std::to_string(col));
}

void TDisplayTPV::SetMode(char mode)
{
    // Each piece of the mask is parsed on its own and the mode goes in between as the byte
    // it is (a mode of '\' must not start an escape).
    static const std::string placeholder = "<MODE>";
    std::string bytes;
    std::size_t from = 0;
    for (std::size_t at; (at = FModeMask.find(placeholder, from)) != std::string::npos; from = at + placeholder.size())
        bytes += ConstructCommand(FModeMask.substr(from, at - from)) + mode;
    bytes += ConstructCommand(FModeMask.substr(from));
    Send(bytes);
}

void TDisplayTPV::FWriteError(const std::string &text) noexcept
{
    try {
        const std::string path = FCommonFile("display.log");
        rtl::TStringList lines;
        try {
            lines.SetText(readErrorFile(path));
        } catch (const rtl::Exception &) {
            // A file that does not exist yet (or cannot be read) starts empty.
        }
        lines.Add(rtl::FormatDateTimeLog(std::time(nullptr)) + " | " + text);
        // Keep the newest lines within the bound.
        std::size_t total = 0;
        int first = lines.Count();
        while (first > 0) {
            const std::size_t size = ansiLineSize(lines[first - 1]);
            if (total + size > MaxErrorFileSize) break;
            total += size;
            --first;
        }
        std::string kept;
        for (int i = first; i < lines.Count(); ++i) kept += lines[i] + "\r\n";
        // The file lies in the folder shared with the desktop users: it is replaced through a
        // new file of an unpredictable name, never written through a link planted there.
        rtl::ReplaceFileContents(path, rtl::Utf8ToAnsi(kept));
    } catch (const std::exception &) {
        // Dropped: the error file is the last resort, and no port failure may reach the host.
    }
}

namespace TDisplayTPVUnit {
void Register() { rtl::RegisterComponents("Talvor", {"TDisplayTPV"}); }
} // namespace TDisplayTPVUnit
