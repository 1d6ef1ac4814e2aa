// Load time of the report categories file for hostile shapes up to the size bound.
//
//   categories_bench [folder]
//
// Each shape is written to a file of about 4 MiB (or the depth given) and loaded with
// LoadRptCategories; the line shows whether it loaded or was refused and the wall time.
// Target: every shape loads or fails in under 1 second. Exit status 1 when one misses it.
#include "TRptCategories.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// 4 << 20 is 4,194,304 bytes, the size that most shapes fill up to.
constexpr std::size_t FourMiB = 4u << 20;

// Depth d gives d opening tags and then d closing tags inside the root, so the root counts as one
// more level: nested(63) is the shape labelled nesting 64.
std::string nested(std::size_t depth)
{
    std::string s = "<RptCategories>";
    for (std::size_t i = 0; i < depth; ++i) s += "<a>";
    for (std::size_t i = 0; i < depth; ++i) s += "</a>";
    return s + "</RptCategories>";
}

// The unit is appended while head, units and tail together stay under size - 64, so the result
// always ends below size - 64 bytes; size must be at least 64, since the unsigned subtraction
// would otherwise wrap.
std::string repeated(const std::string &head, const std::string &unit, const std::string &tail,
                     std::size_t size = FourMiB)
{
    std::string s = head;
    while (s.size() + unit.size() + tail.size() < size - 64) s += unit;
    return s + tail;
}

// Stops at limit attributes or near 4 MiB, whichever comes first; each attribute adds ` aN=""`, so
// manyAttributes(FourMiB) is bounded by size alone.
std::string manyAttributes(std::size_t limit)
{
    std::string s = "<RptCategories><Category";
    for (std::size_t i = 0; s.size() < FourMiB - 64 && i < limit; ++i) s += " a" + std::to_string(i) + "=\"\"";
    return s + "/></RptCategories>";
}

// The text as UTF-16 LE with its byte-order mark, as Windows tools save "Unicode" XML.
std::string utf16(const std::string &ascii)
{
    // FF FE is the little-endian byte-order mark. Each byte is followed by a zero byte, which is
    // right only for ASCII input and doubles the size; the UTF-16 shape therefore builds FourMiB /
    // 2 first.
    std::string s = "\xFF\xFE";
    for (const char c : ascii) {
        s += c;
        s += '\0';
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
    const std::string path = folder + "/categories_bench.xml";
    const auto category = std::string("<Category><ID>Ventas</ID><Description>Ventas</Description><Order>1</Order>"
                                      "<Icon>v.png</Icon><Color>clRed</Color></Category>\n");
    // Each shape keeps a generator rather than the text, so only the current shape's string is
    // alive in the loop.
    const std::vector<std::pair<std::string, std::function<std::string()>>> shapes = {
        {"nesting 64 (the bound)", [] { return nested(63); }},
        {"nesting 65", [] { return nested(64); }},
        {"nesting 10,000", [] { return nested(10000); }},
        {"nesting 100,000", [] { return nested(100000); }},
        {"nesting to 4 MiB", [] { return nested(FourMiB / 8); }},
        {"9,000 categories",
         [&] {
             std::string s = "<RptCategories>";
             for (int i = 0; i < 9000; ++i) s += category;
             return s + "</RptCategories>";
         }},
        {"4 MiB of categories", [&] { return repeated("<RptCategories>", category, "</RptCategories>"); }},
        {"4 MiB of categories, UTF-16", [&] { return utf16(repeated("<RptCategories>", category, "</RptCategories>", FourMiB / 2)); }},
        {"4 MiB of categories, 1-letter values",
         [] {
             return repeated("<RptCategories>",
                             "<Category><ID>a</ID><Description>a</Description><Order>1</Order><Icon>a</Icon>"
                             "<Color>a</Color></Category>",
                             "</RptCategories>");
         }},
        {"4 MiB of categories, empty values",
         [] {
             return repeated("<RptCategories>", "<Category><ID/><Description/><Order/><Icon/><Color/></Category>",
                             "</RptCategories>");
         }},
        {"249,999 empty siblings (the node bound)",
         [] {
             std::string s = "<RptCategories>";
             for (int i = 0; i < 249999; ++i) s += "<a/>";
             return s + "</RptCategories>";
         }},
        {"elements of 63 attributes to the attribute bound",
         [] {
             std::string s = "<RptCategories>";
             for (int e = 0; e < 780; ++e) {
                 s += "<a";
                 for (int i = 0; i < 63; ++i) s += " a" + std::to_string(i) + "=\"" + std::string(60, 'v') + "\"";
                 s += "/>";
             }
             return s + "</RptCategories>";
         }},
        {"prefixes looked up under 16 declarations (the bound)",
         [] {
             // The prefix used below is declared first, at the bottom of the declarations.
             std::string s = "<RptCategories xmlns:p0=\"u\"><a";
             // p0 is declared on the root, and q1 up to q(Max - 1) are declared on <a>. That puts
             // MaxDeclarationsInScope declarations in scope, and each p0:b below must be resolved
             // past all of them.
             for (int i = 1; i < xml::TXMLDocument::MaxDeclarationsInScope; ++i) s += " xmlns:q" + std::to_string(i) + "=\"u\"";
             s += ">";
             for (int i = 0; i < 249990; ++i) s += "<p0:b/>";
             return s + "</a></RptCategories>";
         }},
        {"249,999 comments (the node bound)",
         [] {
             std::string s = "<RptCategories>";
             for (int i = 0; i < 249999; ++i) s += "<!-- c -->";
             return s + "</RptCategories>";
         }},
        {"4 MiB of empty siblings", [] { return repeated("<RptCategories>", "<a/>", "</RptCategories>"); }},
        {"4 MiB of text", [] { return repeated("<RptCategories><Category><ID>", "x", "</ID></Category></RptCategories>"); }},
        {"4 MiB of comments", [] { return repeated("<RptCategories>", "<!-- c -->", "</RptCategories>"); }},
        {"64 attributes (the bound)", [] { return manyAttributes(64); }},
        {"attributes to 4 MiB", [] { return manyAttributes(FourMiB); }},
        {"namespace declarations to 4 MiB",
         [] {
             std::string s = "<RptCategories";
             for (std::size_t i = 0; s.size() < FourMiB - 64; ++i)
                 s += " xmlns:n" + std::to_string(i) + "=\"u\"";
             return s + "/>";
         }},
        {"4 MiB + 1 byte", [] { return repeated("<RptCategories>", "<a/>", "</RptCategories>") + std::string(70, ' '); }},
    };
    bool met = true;
    for (const auto &[name, make] : shapes) {
        const std::string xml = make();
        // The same file is truncated and rewritten for every shape, so no earlier shape's bytes
        // remain.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << xml;
        const auto start = Clock::now();
        std::string result;
        try {
            // Only the load is timed; building and writing the text happen before start.
            const auto root = LoadRptCategories(path);
            // A null result means the document loaded but its root was not the categories element.
            result = root ? "loaded, " + std::to_string(root->Count()) + " categories" : "loaded, other root";
        } catch (const std::exception &e) {
            // The message is cut to 60 characters and its line breaks become spaces, so each shape
            // prints on one line.
            result = std::string("refused: ") + std::string(e.what()).substr(0, 60);
            for (char &c : result)
                if (c == '\r' || c == '\n') c = ' ';
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Only the time decides: a quick refusal passes, and a load that finishes at 1000 ms or
        // later fails even if it succeeded.
        const bool ok = ms < 1000.0;
        met = met && ok;
        std::printf("%-34s %9zu bytes %9.1f ms %s  %s\n", name.c_str(), xml.size(), ms, ok ? "ok  " : "SLOW",
                    result.c_str());
    }
    // The scratch file is removed whether or not every shape met the target.
    std::filesystem::remove(path);
    std::printf("%s\n", met ? "every shape within 1 s" : "a shape took 1 s or more");
    // Exit status 1 as soon as any single shape took 1 second or more.
    return met ? 0 : 1;
}
