/*
 * Tests for the category file binding. LoadRptCategories reads an XML file into a root whose
 * Category children are reached by index, and whose ID, Description, Order, Icon and Color values
 * are read and written as child-element text. A fixture writes each document to a sandbox file
 * before loading it, and a helper turns a getter's result or exception into a value that can be
 * compared. The cases cover reading values, matching roots and namespaces, editing in memory,
 * document lifetime, parser errors, refusing entities, size and structure bounds, UTF-16 input and
 * files that are not regular.
 */
#include "TRptCategories.h"

#include "support/ReportFixtures.h"
#include "support/Sandbox.h"

#include "rtl/SysUtils.h"

#include <gtest/gtest.h>

#include <QStringEncoder>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <variant>

using testing_support::WriteFile;

namespace {

class RptCategoriesTest : public SandboxedTest {
protected:
    // Every call writes to the same path, so each load replaces the previous document on disk.
    std::shared_ptr<IXMLRptCategoriesType> load(const std::string &xml)
    {
        const std::string path = sandbox + "/categorias.xml";
        WriteFile(path, xml);
        return LoadRptCategories(path);
    }
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
    // that return void.
    std::shared_ptr<IXMLCategoryType> oneCategory(const std::string &inner)
    {
        auto root = load("<RptCategories><Category>" + inner + "</Category></RptCategories>");
        EXPECT_TRUE(root);
        EXPECT_EQ(root->Count(), 1);
        return root->Get_Category(0);
    }
};

// What a getter gives: its value, or the class and text of its failure.
struct Failure {
    std::string type;
    std::string message;
};
using Outcome = std::variant<std::string, Failure>;

// Returns the getter's value, or the class and message of an EXMLDocError or
// EVariantTypeCastError; any other exception escapes and fails the test.
Outcome outcome(const std::function<std::string()> &get)
{
    try {
        return get();
    } catch (const xml::EXMLDocError &e) {
        return Failure{"EXMLDocError", e.what()};
    } catch (const xml::EVariantTypeCastError &e) {
        return Failure{"EVariantTypeCastError", e.what()};
    }
}

// Expected failures when an absent or empty value is read as text or as an integer, and when text
// is not a valid integer.
const Failure NullToText{"EVariantTypeCastError", "Could not convert variant of type (Null) into type (UnicodeString)"};
const Failure NullToInt{"EVariantTypeCastError", "Could not convert variant of type (Null) into type (Integer)"};
const Failure TextToInt{"EVariantTypeCastError", "Could not convert variant of type (UnicodeString) into type (Integer)"};

} // namespace

TEST_F(RptCategoriesTest, ValueSnippetsReadAsTheBindingDefines)
{
    using Getter = std::function<std::string(IXMLCategoryType &)>;
    // Each getter returns a string, so one Case table can hold both text and integer properties;
    // Order is turned into its decimal text.
    const Getter id = [](IXMLCategoryType &c) { return c.Get_ID(); };
    const Getter description = [](IXMLCategoryType &c) { return c.Get_Description(); };
    const Getter order = [](IXMLCategoryType &c) { return std::to_string(c.Get_Order()); };
    const Getter icon = [](IXMLCategoryType &c) { return c.Get_Icon(); };
    const Getter color = [](IXMLCategoryType &c) { return c.Get_Color(); };
    struct Case {
        const char *name;
        std::string inner; // content of the one "Category"
        Getter get;
        Outcome expected;
    };
    // Values come from the first matching child element's single text or CDATA node, which keeps
    // its blanks and case; an element with no text reads as Null.
    const std::vector<Case> cases = {
        {"plain text", "<ID>Ventas</ID>", id, std::string("Ventas")},
        {"case kept, children in any order", "<Color>clRed</Color><ID>VENTAS</ID>", id, std::string("VENTAS")},
        {"CDATA section", "<Description><![CDATA[Ventas & <Compras>]]></Description>", description,
         std::string("Ventas & <Compras>")},
        {"character references resolved", "<Description>I+D &amp; Ma&#241;ana</Description>", description,
         std::string("I+D & Mañana")},
        {"blanks kept", "<Icon>  ventas.png </Icon>", icon, std::string("  ventas.png ")},
        {"first of two", "<ID>uno</ID><ID>dos</ID>", id, std::string("uno")},
        {"child element", "<Description>a<b>negrita</b></Description>", description,
         Failure{"EXMLDocError", "Element \"Description\" does not contain a single text node"}},
        {"text and CDATA", "<Description>a<![CDATA[b]]></Description>", description,
         Failure{"EXMLDocError", "Element \"Description\" does not contain a single text node"}},
        {"missing", "<ID>x</ID>", color, NullToText},
        {"empty pair", "<Color></Color>", color, NullToText},
        {"empty tag", "<Color/>", color, NullToText},
        {"attribute is not a value", "", id, NullToText},
        {"order", "<Order>7</Order>", order, std::string("7")},
        {"negative order", "<Order>-3</Order>", order, std::string("-3")},
        {"order in letters", "<Order>siete</Order>", order, TextToInt},
        {"order beyond 32 bits", "<Order>4294967296</Order>", order, TextToInt},
        {"empty order", "<Order/>", order, NullToInt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the attribute case puts an ID attribute on Category, with no children, to show that
        // an attribute does not count as the ID value.
        auto root = load(std::string("<RptCategories><Category") +
                         (std::string(c.name) == "attribute is not a value" ? " ID=\"VENTAS\"" : "") + ">" + c.inner +
                         "</Category></RptCategories>");
        ASSERT_TRUE(root);
        const auto cat = root->Get_Category(0);
        // outcome catches the getter's exception, so one failing case does not end the loop.
        const Outcome got = outcome([&] { return c.get(*cat); });
        if (const auto *want = std::get_if<std::string>(&c.expected)) {
            // gtest evaluates the streamed message only when the assertion fails, so std::get on
            // the failure alternative cannot throw bad_variant_access here.
            ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::get<Failure>(got).message;
            EXPECT_EQ(std::get<std::string>(got), *want);
        } else {
            ASSERT_TRUE(std::holds_alternative<Failure>(got)) << std::get<std::string>(got);
            EXPECT_EQ(std::get<Failure>(got).type, std::get<Failure>(c.expected).type);
            EXPECT_EQ(std::get<Failure>(got).message, std::get<Failure>(c.expected).message);
        }
    }
}

TEST_F(RptCategoriesTest, RootsAndItemsInDocumentOrder)
{
    // The root must be named RptCategories with this exact case; for any other name the loader
    // returns an empty pointer instead of throwing.
    EXPECT_FALSE(load("<Categories><Category><ID>a</ID></Category></Categories>")) << "another root name";
    EXPECT_FALSE(load("<rptcategories/>")) << "the root name is compared with its case";

    auto empty = load("<?xml version=\"1.0\"?>\n<RptCategories>\n</RptCategories>\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Count(), 0);

    // Comments, processing instructions and other elements between the categories are skipped, so
    // the three categories get indexes 0, 1 and 2.
    auto root = load("<RptCategories><!-- ventas --><Category><ID>a</ID></Category><Otro><ID>x</ID></Otro>"
                     "<Category><ID>b</ID></Category><?pi x?><Category><ID>c</ID></Category></RptCategories>");
    ASSERT_TRUE(root);
    ASSERT_EQ(root->Count(), 3);
    EXPECT_EQ(root->Get_Category(0)->Get_ID(), "a");
    EXPECT_EQ(root->Get_Category(1)->Get_ID(), "b");
    EXPECT_EQ(root->Get_Category(2)->Get_ID(), "c");
    // An index past the end, or a negative one, raises EListError rather than returning null.
    EXPECT_THROW(root->Get_Category(3), rtl::EListError);
    EXPECT_THROW(root->Get_Category(-1), rtl::EListError);

    // Names match by local name too, so a file in a namespace binds the same way.
    auto ns = load("<c:RptCategories xmlns:c=\"urn:talvor:categorias\"><c:Category><c:ID>v</c:ID><c:Order>2</c:Order>"
                   "</c:Category></c:RptCategories>");
    ASSERT_TRUE(ns);
    ASSERT_EQ(ns->Count(), 1);
    EXPECT_EQ(ns->Get_Category(0)->Get_ID(), "v");
    EXPECT_EQ(ns->Get_Category(0)->Get_Order(), 2);

    // A "Category" in another namespace than the root's is no item: the count and the items
    // agree, and every item counted is a category.
    const std::pair<const char *, std::string> others[] = {
        {"prefixed, another namespace",
         "<RptCategories><x:Category xmlns:x=\"urn:otro\"><x:ID>x</x:ID></x:Category>"
         "<Category><ID>a</ID></Category></RptCategories>"},
        {"outside the root's default namespace",
         "<RptCategories xmlns=\"urn:cat\"><Category xmlns=\"\"><ID>x</ID></Category>"
         "<Category><ID>a</ID></Category></RptCategories>"},
        {"without the root's prefixed namespace",
         "<c:RptCategories xmlns:c=\"urn:cat\"><Category><ID>x</ID></Category>"
         "<c:Category><c:ID>a</c:ID></c:Category></c:RptCategories>"},
    };
    // In each document the item in the other namespace is skipped: Count is 1, index 0 is the "a"
    // category and index 1 is out of range.
    for (const auto &[name, xml] : others) {
        SCOPED_TRACE(name);
        auto root = load(xml);
        ASSERT_TRUE(root);
        ASSERT_EQ(root->Count(), 1);
        const auto category = root->Get_Category(0);
        ASSERT_TRUE(category);
        EXPECT_EQ(category->Get_ID(), "a");
        EXPECT_THROW(root->Get_Category(1), rtl::EListError);
        // Add appends a category that Count and Get_Category see at once.
        const auto added = root->Add();
        ASSERT_TRUE(added);
        EXPECT_EQ(root->Count(), 2) << "a new item is made in the root's namespace";
        EXPECT_TRUE(root->Get_Category(1));
    }
}

TEST_F(RptCategoriesTest, AReadOfAMissingValueLeavesAnEmptyElementBehind)
{
    // The category has an ID but no Color child.
    const auto cat = oneCategory("<ID>ventas</ID>");
    // The failing read still inserts an empty Color element, as the next lines check.
    EXPECT_THROW(cat->Get_Color(), xml::EVariantTypeCastError);
    const QDomElement color = cat->DOMNode().firstChildElement("Color");
    ASSERT_FALSE(color.isNull());
    EXPECT_EQ(color.text(), "");
    // A second read finds that empty element and fails the same way, without adding another one.
    EXPECT_THROW(cat->Get_Color(), xml::EVariantTypeCastError);
    EXPECT_EQ(cat->DOMNode().elementsByTagName("Color").size(), 1);
}

TEST_F(RptCategoriesTest, SettersAddAndInsertChangeTheDocumentInMemory)
{
    auto root = load("<RptCategories><Category><ID>a</ID><Description>x<i/></Description></Category>"
                     "<Category><ID>b</ID></Category></RptCategories>");
    ASSERT_TRUE(root);

    // A new category has no children, so reading a value that was never set raises the Null cast
    // error.
    const auto added = root->Add();
    added->Set_ID("nueva");
    added->Set_Order(-12);
    EXPECT_EQ(added->Get_ID(), "nueva");
    EXPECT_EQ(added->Get_Order(), -12);
    EXPECT_THROW(added->Get_Description(), xml::EVariantTypeCastError);
    EXPECT_EQ(root->Count(), 3);
    EXPECT_EQ(root->Get_Category(2)->Get_ID(), "nueva");

    // Insert(0) puts the new category before the existing ones, which moves "a" to index 1.
    const auto first = root->Insert(0);
    first->Set_Color("clRed");
    first->Set_Icon(" i.png ");
    ASSERT_EQ(root->Count(), 4);
    EXPECT_EQ(root->Get_Category(0)->Get_Color(), "clRed");
    EXPECT_EQ(root->Get_Category(0)->Get_Icon(), " i.png ");
    EXPECT_EQ(root->Get_Category(1)->Get_ID(), "a");
    // An index beyond the last child appends, so the count grows from 4 to 5.
    EXPECT_EQ(root->Insert(99)->NodeName(), "Category") << "beyond the last child: appended";
    EXPECT_EQ(root->Count(), 5);

    // Getters and setters work on the shared DOM node, so a change made through one object is seen
    // by any other object for the same node.
    const auto a = root->Get_Category(1);
    a->Set_ID("a2");
    EXPECT_EQ(a->Get_ID(), "a2");
    EXPECT_EQ(root->Get_Category(1)->Get_ID(), "a2") << "a new object of the same node sees the change";
    try {
        // Description holds text and an <i/> element, so the setter refuses it with the same error
        // a read gives.
        a->Set_Description("y");
        FAIL() << "a value element with a child element cannot be set";
    } catch (const xml::EXMLDocError &e) {
        EXPECT_STREQ(e.what(), "Element \"Description\" does not contain a single text node");
    }
}

TEST_F(RptCategoriesTest, ACategoryKeepsItsDocumentAlive)
{
    // Declared outside the block so that it outlives the root that produced it.
    std::shared_ptr<IXMLCategoryType> cat;
    {
        auto root = load("<RptCategories><Category><ID>ventas</ID><Order>4</Order></Category></RptCategories>");
        cat = root->Get_Category(0);
    }
    EXPECT_EQ(cat->Get_ID(), "ventas");
    EXPECT_EQ(cat->Get_Order(), 4);
    // The category still reaches its document after the root object is gone.
    EXPECT_TRUE(cat->OwnerDocument());
}

TEST_F(RptCategoriesTest, UnreadableFilesFailWithTheParserError)
{
    try {
        load("<RptCategories>\n  <Category><ID>a</Category>\n</RptCategories>\n");
        FAIL() << "not well-formed";
    } catch (const xml::EDOMParseError &e) {
        EXPECT_EQ(e.Line, 2);
        EXPECT_EQ(e.SrcText, "  <Category><ID>a</Category>");
        // The message joins the reason, the line number and the source line with CRLF separators.
        EXPECT_EQ(std::string(e.what()), e.Reason + "\r\nLine: 2\r\n" + e.SrcText);
        EXPECT_FALSE(e.Reason.empty());
    }
    try {
        // The Description line is longer than 40 characters, so the reported source text shows it
        // cut short.
        load("<RptCategories><Category><Description>" + std::string(60, 'x') + "</Descripcion>");
        FAIL() << "not well-formed";
    } catch (const xml::EDOMParseError &e) {
        EXPECT_EQ(e.SrcText.size(), 40u) << "the source text is cut to 40 characters";
    }
    // A missing file and an empty file both raise the parse error instead of returning null.
    EXPECT_THROW(LoadRptCategories(sandbox + "/no-existe.xml"), xml::EDOMParseError);
    EXPECT_THROW(load(""), xml::EDOMParseError);
}

TEST_F(RptCategoriesTest, EntityDeclarationsAreRefused)
{
    // Builds nested entity declarations: a0 is "ja", and each of a1 to a9 is ten references to the
    // one before, so a9 would expand to 10^9 copies of "ja".
    std::string laughs = "<!DOCTYPE RptCategories [\n<!ENTITY a0 \"ja\">\n";
    for (int i = 1; i < 10; ++i)
        laughs += "<!ENTITY a" + std::to_string(i) + " \"" + [&] {
            std::string s;
            for (int k = 0; k < 10; ++k) s += "&a" + std::to_string(i - 1) + ";";
            return s;
        }() + "\">\n";
    laughs += "]>\n<RptCategories><Category><ID>&a9;</ID></Category></RptCategories>\n";

    // A file with known contents: if an external entity were resolved, its text could show up in
    // the document or in the error message.
    const std::string secret = sandbox + "/secreto.txt";
    WriteFile(secret, "clave");
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"expansion bomb", laughs},
        {"external entity", "<!DOCTYPE RptCategories [<!ENTITY x SYSTEM \"file://" + secret +
                                "\">]><RptCategories><Category><ID>&x;</ID></Category></RptCategories>"},
        {"parameter entity", "<!DOCTYPE RptCategories [<!ENTITY % p SYSTEM \"file://" + secret +
                                 "\"> %p;]><RptCategories/>"},
    };
    for (const auto &[name, xml] : cases) {
        SCOPED_TRACE(name);
        try {
            auto root = load(xml);
            FAIL() << "loaded";
        } catch (const xml::EDOMParseError &e) {
            // The error message must not contain the text of that file.
            EXPECT_EQ(std::string(e.what()).find("clave"), std::string::npos);
        }
    }

    // An undeclared entity is not well-formed; one in an external subset is never fetched.
    EXPECT_THROW(load("<RptCategories><Category><ID>&x;</ID></Category></RptCategories>"), xml::EDOMParseError);
    auto root = load("<!DOCTYPE RptCategories SYSTEM \"file://" + secret +
                     "\"><RptCategories><Category><ID>a</ID></Category></RptCategories>");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->Get_Category(0)->Get_ID(), "a");
}

TEST_F(RptCategoriesTest, FixtureFilesLoadAsWritten)
{
    const std::string path = sandbox + "/categorias.xml";
    testing_support::WriteCategoriesFile(path, {{"Ventas", "Ventas & cobros", "2", "ventas.png", "clRed"},
                                                {"Compras", "Compras", "1", "compras.png", "$00FF00"}});
    auto root = LoadRptCategories(path);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->Count(), 2);
    EXPECT_EQ(root->Get_Category(0)->Get_Description(), "Ventas & cobros");
    EXPECT_EQ(root->Get_Category(1)->Get_Order(), 1);
    EXPECT_EQ(root->Get_Category(1)->Get_Color(), "$00FF00");
}

TEST_F(RptCategoriesTest, FilesBeyondTheBoundsAreRefusedBeforeTheyAreBuilt)
{
    // nested(depth) opens depth elements with the root outermost, so nested(MaxDepth) sits exactly
    // at the depth bound.
    const auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += i == 0 ? "<RptCategories>" : "<a>";
        for (int i = depth - 1; i >= 0; --i) s += i == 0 ? "</RptCategories>" : "</a>";
        return s;
    };
    // attributes(count) puts count empty attributes on the one Category element.
    const auto attributes = [](int count) {
        std::string s = "<RptCategories><Category";
        for (int i = 0; i < count; ++i) s += " a" + std::to_string(i) + "=\"\"";
        return s + "><ID>a</ID></Category></RptCategories>";
    };
    const auto siblings = [](long count) { // the root and count empty elements
        std::string s = "<RptCategories>";
        for (long i = 0; i < count; ++i) s += "<a/>";
        return s + "</RptCategories>";
    };
    const auto attributeNodes = [](long count) { // count attributes, 50 on each element
        std::string s = "<RptCategories>";
        // Groups of 50 stay under the 64-attribute limit per element, so only the bound on the
        // total number of attributes can trip.
        for (long i = 0; i < count; i += 50) {
            s += "<a";
            for (long j = i; j < std::min(count, i + 50); ++j) s += " a" + std::to_string(j - i) + "=''";
            s += "/>";
        }
        return s + "</RptCategories>";
    };
    const auto declarations = [](int count) { // in scope at the innermost element, one per level
        std::string s = "<RptCategories>";
        for (int i = 0; i < count; ++i) s += "<a xmlns:p" + std::to_string(i) + "='u'>";
        // The innermost element uses the outermost prefix, so every declaration is in scope there,
        // while the depth stays well under 64 levels.
        s += "<p0:b/>";
        for (int i = 0; i < count; ++i) s += "</a>";
        return s + "</RptCategories>";
    };
    // The two root tags take 15 + 16 = 31 bytes, so padding with MaxFileSize - 31 spaces makes the
    // file exactly MaxFileSize bytes long.
    const std::string maxSize = "<RptCategories>" +
                                std::string(std::size_t(xml::TXMLDocument::MaxFileSize) - 31, ' ') +
                                "</RptCategories>";
    struct Case {
        const char *name;
        std::string xml;
        const char *refusal; // part of the reason; nullptr: loads
    };
    // Each bound is tried at its limit and one past it; siblings(MaxNodes - 1) plus the root gives
    // exactly MaxNodes elements.
    const std::vector<Case> cases = {
        {"nesting at the bound", nested(xml::TXMLDocument::MaxDepth), nullptr},
        {"one level more", nested(xml::TXMLDocument::MaxDepth + 1), "nested deeper than 64 levels"},
        {"100,000 levels", nested(100000), "nested deeper than 64 levels"},
        {"attributes at the bound", attributes(xml::TXMLDocument::MaxAttributes), nullptr},
        {"one attribute more", attributes(xml::TXMLDocument::MaxAttributes + 1), "more than 64 attributes"},
        {"nodes at the bound", siblings(xml::TXMLDocument::MaxNodes - 1), nullptr},
        {"one node more", siblings(xml::TXMLDocument::MaxNodes), "more than 250000 nodes"},
        {"attributes at the bound", attributeNodes(xml::TXMLDocument::MaxAttributeNodes), nullptr},
        {"one attribute more", attributeNodes(xml::TXMLDocument::MaxAttributeNodes + 1), "more than 50000 attributes"},
        {"declarations at the bound", declarations(xml::TXMLDocument::MaxDeclarationsInScope), nullptr},
        {"one declaration more", declarations(xml::TXMLDocument::MaxDeclarationsInScope + 1),
         "more than 16 namespace declarations in scope"},
        {"size at the bound", maxSize, nullptr},
        {"one byte more", maxSize + " ", "is larger than 4194304 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // A load that succeeds must be a case with no refusal; a refused load must name the
            // expected reason in EDOMParseError::Reason.
            auto root = load(c.xml);
            EXPECT_FALSE(c.refusal) << "loaded";
            ASSERT_TRUE(root);
        } catch (const xml::EDOMParseError &e) {
            ASSERT_TRUE(c.refusal) << e.what();
            EXPECT_NE(e.Reason.find(c.refusal), std::string::npos) << e.Reason;
        }
    }
}

// Windows tools save XML as "Unicode": UTF-16 with a byte-order mark. The bounds count the
// text, not the bytes, so such a file loads as its UTF-8 form does and is refused for the
// same reasons.
TEST_F(RptCategoriesTest, Utf16FilesLoadAndAreBoundedAsUtf8Ones)
{
    // Twelve categories with accented, Cyrillic and symbol text, so the UTF-16 round trip covers
    // characters beyond ASCII.
    std::string categories;
    for (int i = 0; i < 12; ++i)
        categories += "<Category><ID>Categoría " + std::to_string(i) + "</ID><Description>Описание ∑ " +
                      std::to_string(i) + "</Description><Order>" + std::to_string(i) + "</Order></Category>\r\n";
    const QString twelve = QString::fromUtf8("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<RptCategories>\r\n" +
                                             categories + "</RptCategories>\r\n");
    // The root plus MaxDepth nested <a> elements is one level past the depth bound.
    std::string deep = "<RptCategories>";
    for (int i = 1; i < xml::TXMLDocument::MaxDepth + 1; ++i) deep += "<a>";
    for (int i = 1; i < xml::TXMLDocument::MaxDepth + 1; ++i) deep += "</a>";
    deep += "</RptCategories>";
    for (const QStringConverter::Encoding encoding : {QStringConverter::Utf16LE, QStringConverter::Utf16BE}) {
        SCOPED_TRACE(encoding == QStringConverter::Utf16LE ? "UTF-16 LE" : "UTF-16 BE");
        // Encodes with a byte-order mark in front, once for each byte order.
        QStringEncoder encode(encoding, QStringConverter::Flag::WriteBom);
        const auto root = load(QByteArray(encode(twelve)).toStdString());
        ASSERT_TRUE(root);
        ASSERT_EQ(root->Count(), 12);
        EXPECT_EQ(root->Get_Category(11)->Get_ID(), "Categoría 11");
        EXPECT_EQ(root->Get_Category(11)->Get_Description(), "Описание ∑ 11");
        EXPECT_EQ(root->Get_Category(11)->Get_Order(), 11);
        try {
            load(QByteArray(encode(QString::fromStdString(deep))).toStdString());
            ADD_FAILURE() << "a file one level too deep loaded";
        } catch (const xml::EDOMParseError &e) {
            EXPECT_EQ(e.Reason, "elements nested deeper than 64 levels");
            EXPECT_EQ(e.Line, 1);
        }
    }
    // An encoding the parser does not know, and bytes that are not what the file declares.
    const struct {
        std::string xml;
        const char *reason;
    } refused[] = {
        {"<?xml version=\"1.0\" encoding=\"bogus\"?><RptCategories/>", "Encoding bogus is unsupported"},
        {"<RptCategories>\n<Category><ID>caf\xE9</ID></Category></RptCategories>",
         "Encountered incorrectly encoded content."},
    };
    // The first document names an unknown encoding; the second has no declaration and contains a
    // raw non-ASCII byte that is not valid UTF-8.
    for (const auto &r : refused) {
        try {
            load(r.xml);
            ADD_FAILURE() << r.xml;
        } catch (const xml::EDOMParseError &e) {
            EXPECT_EQ(e.Reason, r.reason);
        }
    }
    // A declared 8-bit encoding is honoured.
    const auto latin = load("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><RptCategories><Category><ID>caf\xE9</ID>"
                            "</Category></RptCategories>");
    ASSERT_TRUE(latin);
    EXPECT_EQ(latin->Get_Category(0)->Get_ID(), "café");
}

// A shop with thousands of categories: far more than the old node bound let through.
TEST_F(RptCategoriesTest, TensOfThousandsOfCategoriesLoad)
{
    // Both counts are written by the shared fixture writer; the last item's ID and Order show that
    // nothing was dropped.
    for (const int count : {9000, 20000}) {
        SCOPED_TRACE(count);
        std::vector<testing_support::CategorySpec> specs;
        for (int i = 0; i < count; ++i)
            specs.push_back({"Categoria " + std::to_string(i), "Descripción " + std::to_string(i), std::to_string(i),
                             "c" + std::to_string(i) + ".png", "clRed"});
        const std::string path = sandbox + "/categorias.xml";
        testing_support::WriteCategoriesFile(path, specs);
        const auto root = LoadRptCategories(path);
        ASSERT_TRUE(root);
        ASSERT_EQ(root->Count(), count);
        EXPECT_EQ(root->Get_Category(count - 1)->Get_ID(), "Categoria " + std::to_string(count - 1));
        EXPECT_EQ(root->Get_Category(count - 1)->Get_Order(), count - 1);
    }
}

TEST_F(RptCategoriesTest, OnlyARegularFileIsReadAlsoThroughALink)
{
    // A regular file and a symbolic link to it, both of which must load.
    const std::string real = sandbox + "/real.xml";
    WriteFile(real, "<RptCategories><Category><ID>Ventas</ID></Category></RptCategories>");
    const std::string link = sandbox + "/enlace.xml";
    std::filesystem::create_symlink(real, link);
    // Links to /dev/zero and to a FIFO: the first never reaches end of file, and opening the
    // second waits for a writer, so reading either as a file would not return.
    const std::string zero = sandbox + "/cero.xml";
    std::filesystem::create_symlink("/dev/zero", zero);
    const std::string fifo = sandbox + "/fifo.xml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string fifoLink = sandbox + "/enlace-fifo.xml";
    std::filesystem::create_symlink(fifo, fifoLink);
    // Each non-regular target, the sandbox directory included, raises the parse error instead of
    // being read.
    for (const std::string &path : {zero, fifo, fifoLink, sandbox}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(LoadRptCategories(path), xml::EDOMParseError);
    }
    for (const std::string &path : {real, link}) {
        const auto root = LoadRptCategories(path);
        ASSERT_TRUE(root) << path;
        ASSERT_EQ(root->Count(), 1);
        EXPECT_EQ(root->Get_Category(0)->Get_ID(), "Ventas");
    }
}
