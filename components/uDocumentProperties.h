// Document properties of report files, as five "Name=value" lines: Title, Subject, Author,
// Comments and KeyWords, in that order. One reader per family of formats: the summary
// information of OLE compound documents (.rpt, .xls) and the core properties of Office Open
// XML packages (.xlsx, .xlsm). Neither catches anything: failures reach the caller.
#pragma once

#include "rtl/StringList.h"

#include <cstdint>
#include <string>

// Clears the list once the file is open (a file that cannot be opened, or anything but a
// regular file, leaves it as it was; a link to a regular file is followed); leaves it empty
// when the file has no summary
// information, and fails with EOleSysError when it has one that cannot be read. A property of
// another type than text fails with EJclFileSummaryError "Incompatible data format" after the
// lines before it.
void ReadDocumentProperties(const std::string &FileName, rtl::TStringList &Props);

// Clears the list first; anything but a regular file fails with EFOpenError (a link to a
// regular file is followed), a part that is not well-formed UTF-8 with EEncodingError. Values
// are the raw text between the plain opening and closing tags of each element in
// "docProps/core.xml" (entity references unchanged), found regardless of letter case; the
// part is not parsed as XML.
void ReadOpenXmlProperties(const std::string &FileName, rtl::TStringList &Props);

// The largest "docProps/core.xml" read; a bigger entry is refused (a core-properties part is a
// few hundred bytes, so anything near this is damaged or hostile).
constexpr std::uint64_t MaxCorePropertiesSize = 4u << 20;
