/*
 * Reading and writing the command table both walk one list of key names paired with member
 * pointers, so they always cover the same nineteen keys in the same order. The owner must set
 * FIniFile first; until then both calls do nothing. Entries are written as they are, and each text
 * read is passed through rtl::AnsiRoundTrip.
 */
#include "TESCCommands.h"

#include "rtl/CodePage.h"

#include <iterator>

namespace {

const char *const kSection = "Commands";

struct Key {
    const char *name;
    // Applied to the table with ->*, so one loop serves every entry.
    AnsiString TESCCommands::*entry;
};

// The order of the file: the horizontal scroll mode's key comes before the vertical one's,
// as files written by earlier versions have it.
const Key kKeys[] = {
    {"CursorRight", &TESCCommands::CursorRight},
    {"CursorLeft", &TESCCommands::CursorLeft},
    {"CursorUp", &TESCCommands::CursorUp},
    {"CursorDown", &TESCCommands::CursorDown},
    {"CursorMostRight", &TESCCommands::CursorMostRight},
    {"CursorMostLeft", &TESCCommands::CursorMostLeft},
    {"CursorHome", &TESCCommands::CursorHome},
    {"CursorBottom", &TESCCommands::CursorBottom},
    {"CursorPosition", &TESCCommands::CursorPosition},
    {"Clear", &TESCCommands::Clear},
    {"ClearCursorLine", &TESCCommands::ClearCursorLine},
    {"Blink", &TESCCommands::Blink},
    {"Initialize", &TESCCommands::Initialize},
    {"SelectOverwriteMode", &TESCCommands::SelectOverwriteMode},
    {"SelectHorizontalScrollMode", &TESCCommands::SelectHorizontalScrollMode},
    {"SelectVerticalScrollMode", &TESCCommands::SelectVerticalScrollMode},
    {"SelfTest", &TESCCommands::SelfTest},
    {"DisplayTime", &TESCCommands::DisplayTime},
    {"DisplayTimeContinuously", &TESCCommands::DisplayTimeContinuously},
};
// The build fails if the row count differs from nineteen, the number of command entries the class
// declares.
static_assert(std::size(kKeys) == 19);

} // namespace

TESCCommands::TESCCommands() = default;

TESCCommands::~TESCCommands() = default;

void TESCCommands::ReadIniFile()
{
    if (!FIniFile) return;
    // A missing key yields the entry's current text, so defaults or earlier reads survive; a file
    // holding only Clear changes just Clear.
    for (const auto &key : kKeys) this->*key.entry = rtl::AnsiRoundTrip(FIniFile->ReadString(kSection, key.name, this->*key.entry));
}

void TESCCommands::WriteIniFile()
{
    if (!FIniFile) return;
    for (const auto &key : kKeys) FIniFile->WriteString(kSection, key.name, this->*key.entry);
}
