#include "XMLDoc.h"

#include "rtl/SafeFiles.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <optional>
#include <vector>


namespace xml {

namespace {

std::string str(const QString &s)
{
    return s.toStdString();
}

QString qstr(const std::string &s)
{
    return QString::fromStdString(s);
}

// The text of a 1-based line of the document, cut to 40 characters, as parse errors show it.
std::string sourceLine(QStringView text, int line)
{
    if (line < 1) return {};
    qsizetype from = 0;
    for (int l = 1; l < line; ++l) {
        from = text.indexOf(u'\n', from);
        if (from < 0) return {};
        ++from;
    }
    qsizetype to = text.indexOf(u'\n', from);
    QStringView found = text.mid(from, to < 0 ? -1 : to - from);
    if (found.endsWith(u'\r')) found.chop(1);
    return str(found.left(40).toString());
}

int lineAt(QStringView text, qsizetype at)
{
    return 1 + static_cast<int>(text.left(at).count(u'\n'));
}

EDOMParseError refusal(QStringView text, qsizetype at, const std::string &reason)
{
    const int line = lineAt(text, at);
    return EDOMParseError(reason, line, sourceLine(text, line));
}

// The end of what starts at from and ends with what, or the end of the text.
qsizetype find(QStringView text, qsizetype from, QStringView what)
{
    const qsizetype at = text.indexOf(what, from);
    return at < 0 ? text.size() : at + what.size();
}

// The encoding named by the XML declaration at the start of 8-bit text; empty when none.
QString declaredEncoding(const QByteArray &bytes)
{
    if (!bytes.startsWith("<?xml")) return {};
    const qsizetype end = bytes.indexOf("?>");
    if (end < 0) return {};
    static const QRegularExpression encoding(QStringLiteral("\\sencoding\\s*=\\s*([\"'])([A-Za-z][A-Za-z0-9._-]*)\\1"));
    const QRegularExpressionMatch match = encoding.match(QString::fromLatin1(bytes.left(end)));
    return match.hasMatch() ? match.captured(2) : QString();
}

// The document as text, decoded as the parser decodes it: a byte-order mark (or the first
// "<" in UTF-16 or UTF-32) decides, else the encoding that the XML declaration names, else
// UTF-8.
QString decode(const QByteArray &bytes)
{
    std::optional<QStringConverter::Encoding> encoding = QStringConverter::encodingForData(bytes, u'<');
    QStringDecoder decoder;
    if (encoding) {
        decoder = QStringDecoder(*encoding);
    } else {
        const QString name = declaredEncoding(bytes);
        if (name.isEmpty()) {
            decoder = QStringDecoder(QStringConverter::Utf8);
        } else {
            decoder = QStringDecoder(name.toLatin1().constData());
            if (!decoder.isValid()) throw EDOMParseError(str("Encoding " + name + " is unsupported"), 1, "");
        }
    }
    QString text = decoder(bytes);
    if (decoder.hasError()) {
        const qsizetype at = text.indexOf(QChar(QChar::ReplacementCharacter));
        throw refusal(text, at < 0 ? 0 : at, "Encountered incorrectly encoded content.");
    }
    return text;
}

} // namespace

void TXMLDocument::checkBounds(QStringView text)
{
    // One pass over the decoded text, before any parser sees it: building the DOM takes time
    // that grows with the square of the nesting depth, the parser's check for repeated
    // attributes with the square of their number on one element, a prefix lookup with the
    // namespace declarations in scope, and everything with the number of nodes. The pass
    // only counts; whether the document is well-formed is the parser's to say.
    const qsizetype size = text.size();
    const QChar *p = text.data();
    int depth = 0;
    long nodes = 0;
    long attributeNodes = 0;
    // The namespace declarations of each open element, and their sum.
    std::vector<int> declared;
    long inScope = 0;
    const auto count = [&](qsizetype at, long n) {
        nodes += n;
        if (nodes > MaxNodes) throw refusal(text, at, "more than " + std::to_string(MaxNodes) + " nodes");
    };
    const auto at = [&](qsizetype i, QStringView what) { return text.mid(i).startsWith(what); };
    // The end of a quoted value that starts at i, or the end of the text.
    const auto skipQuoted = [&](qsizetype i) {
        const QChar quote = p[i];
        while (++i < size && p[i] != quote) {
        }
        return i < size ? i + 1 : size;
    };
    const auto isBlank = [](QChar c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    qsizetype i = 0;
    while (i < size) {
        if (p[i] != u'<') {
            const qsizetype next = text.indexOf(u'<', i);
            i = next < 0 ? size : next;
            continue;
        }
        const qsizetype start = i;
        if (at(i, u"<!--")) {
            i = find(text, i + 4, u"-->");
            count(start, 1);
        } else if (at(i, u"<![CDATA[")) {
            i = find(text, i + 9, u"]]>");
            count(start, 1);
        } else if (at(i, u"<?")) {
            i = find(text, i + 2, u"?>");
            count(start, 1);
        } else if (at(i, u"<!")) {
            // The document type, with its internal subset in brackets.
            int brackets = 0;
            for (i += 2; i < size;) {
                const QChar c = p[i];
                if (c == u'"' || c == u'\'') {
                    i = skipQuoted(i);
                } else if (at(i, u"<!--")) {
                    i = find(text, i + 4, u"-->");
                } else if (at(i, u"<?")) {
                    i = find(text, i + 2, u"?>");
                } else {
                    ++i;
                    if (c == u'[') ++brackets;
                    else if (c == u']') --brackets;
                    else if (c == u'>' && brackets <= 0) break;
                }
            }
        } else if (i + 1 < size && p[i + 1] == u'/') {
            i = find(text, i + 2, u">");
            --depth;
            if (!declared.empty()) {
                inScope -= declared.back();
                declared.pop_back();
            }
        } else {
            long attributes = 0;
            int declarations = 0;
            bool empty = false;
            qsizetype word = -1; // where the current attribute's name starts
            for (++i; i < size;) {
                const QChar c = p[i];
                if (c == u'"' || c == u'\'') {
                    i = skipQuoted(i);
                    word = -1;
                    continue;
                }
                if (isBlank(c)) word = -1;
                else if (word < 0) word = i;
                ++i;
                if (c == u'=') {
                    ++attributes;
                    const QStringView name = text.mid(word, i - 1 - word).trimmed();
                    if (name == u"xmlns" || name.startsWith(u"xmlns:")) ++declarations;
                }
                if (c == u'>') {
                    empty = p[i - 2] == u'/';
                    break;
                }
            }
            if (attributes > MaxAttributes)
                throw refusal(text, start,
                              "an element with more than " + std::to_string(MaxAttributes) + " attributes");
            attributeNodes += attributes;
            if (attributeNodes > MaxAttributeNodes)
                throw refusal(text, start, "more than " + std::to_string(MaxAttributeNodes) + " attributes");
            if (inScope + declarations > MaxDeclarationsInScope)
                throw refusal(text, start,
                              "more than " + std::to_string(MaxDeclarationsInScope) +
                                  " namespace declarations in scope");
            count(start, 1);
            if (!empty) {
                if (++depth > MaxDepth)
                    throw refusal(text, start, "elements nested deeper than " + std::to_string(MaxDepth) + " levels");
                declared.push_back(declarations);
                inScope += declarations;
            }
        }
    }
}

EDOMParseError::EDOMParseError(const std::string &reason, int line, const std::string &srcText)
    : rtl::Exception(reason + "\r\nLine: " + std::to_string(line) + "\r\n" + srcText),
      Reason(reason),
      Line(line),
      SrcText(srcText)
{
}

std::string VarToText(const TNodeValue &value)
{
    if (!value) throw EVariantTypeCastError("Could not convert variant of type (Null) into type (UnicodeString)");
    return *value;
}

int VarToInt(const TNodeValue &value)
{
    if (!value) throw EVariantTypeCastError("Could not convert variant of type (Null) into type (Integer)");
    // Blanks around the number are allowed; anything else but a 32-bit decimal integer is not.
    const std::string text = rtl::Trim(*value);
    try {
        return rtl::StrToInt(text);
    } catch (const rtl::EConvertError &) {
        throw EVariantTypeCastError("Could not convert variant of type (UnicodeString) into type (Integer)");
    }
}

// --- TXMLNode -------------------------------------------------------------------------------

TXMLNode::TXMLNode(std::shared_ptr<TXMLDocument> doc, QDomElement element)
    : doc_(std::move(doc)), element_(std::move(element))
{
}

std::string TXMLNode::NodeName() const
{
    return str(element_.nodeName());
}

std::string TXMLNode::LocalName() const
{
    // Without namespace processing (a node made by name) Qt has no local name.
    const QString local = element_.localName();
    return str(local.isEmpty() ? element_.nodeName() : local);
}

std::string TXMLNode::NamespaceURI() const
{
    return str(element_.namespaceURI());
}

bool TXMLNode::HasChildNodes() const
{
    return element_.hasChildNodes();
}

bool TXMLNode::IsTextElement() const
{
    const QDomNodeList children = element_.childNodes();
    return children.size() == 1 && (children.at(0).isText() || children.at(0).isCDATASection());
}

QDomNode TXMLNode::textNode()
{
    const QDomNodeList children = element_.childNodes();
    if (children.isEmpty()) return element_.appendChild(doc_->DOMDocument().createTextNode(QString()));
    if (!IsTextElement())
        throw EXMLDocError("Element \"" + NodeName() + "\" does not contain a single text node");
    return children.at(0);
}

std::string TXMLNode::Text()
{
    return str(textNode().nodeValue());
}

void TXMLNode::SetText(const std::string &text)
{
    textNode().setNodeValue(qstr(text));
}

TNodeValue TXMLNode::NodeValue()
{
    std::string text = Text();
    if (text.empty()) return std::nullopt;
    return text;
}

void TXMLNode::SetNodeValue(const TNodeValue &value)
{
    SetText(value.value_or(std::string()));
}

bool TXMLNode::NameMatches(const QDomElement &element, const std::string &name)
{
    const QString n = qstr(name);
    return element.nodeName() == n || element.localName() == n;
}

IXMLNodePtr TXMLNode::ChildNodes(const std::string &name)
{
    for (QDomElement child = element_.firstChildElement(); !child.isNull(); child = child.nextSiblingElement())
        if (NameMatches(child, name)) return CreateChildNode(child);
    return AddChild(name);
}

IXMLNodePtr TXMLNode::AddChild(const std::string &tagName, int index)
{
    // A new element takes its parent's namespace, so that names keep matching in a file
    // that puts its elements in a default namespace.
    QDomElement child = doc_->DOMDocument().createElementNS(element_.namespaceURI(), qstr(tagName));
    const QDomNodeList children = element_.childNodes();
    if (index < 0 || index >= children.size())
        element_.appendChild(child);
    else
        element_.insertBefore(child, children.at(index));
    doc_->ElementsChanged();
    return CreateChildNode(child);
}

void TXMLNode::RegisterChildNode(const std::string &tagName, TXMLNodeFactory factory, const std::string &namespaceURI)
{
    childClasses_[tagName] = ChildClass{std::move(factory), namespaceURI};
}

std::shared_ptr<TXMLNode> TXMLNode::CreateChildNode(const QDomElement &child)
{
    for (const auto &[tag, cls] : childClasses_)
        if (NameMatches(child, tag) && child.namespaceURI() == qstr(cls.namespaceURI)) return cls.factory(doc_, child);
    return NodeClass<TXMLNode>()(doc_, child);
}

// --- TXMLNodeCollection ---------------------------------------------------------------------

bool TXMLNodeCollection::isItem(const QDomElement &child) const
{
    // The namespace counts too: items are bound (and made) in this element's namespace, so an
    // element of the item's name in another namespace is no item.
    return NameMatches(child, ItemTag) && child.namespaceURI() == element_.namespaceURI();
}

const std::vector<QDomElement> &TXMLNodeCollection::items()
{
    if (itemsListed_ && itemsRevision_ == doc_->Revision()) return items_;
    items_.clear();
    for (QDomElement child = element_.firstChildElement(); !child.isNull(); child = child.nextSiblingElement())
        if (isItem(child)) items_.push_back(child);
    itemsRevision_ = doc_->Revision();
    itemsListed_ = true;
    return items_;
}

QDomElement TXMLNodeCollection::item(int index)
{
    const std::vector<QDomElement> &list = items();
    if (index < 0 || std::size_t(index) >= list.size())
        throw rtl::EListError("List index out of bounds (" + std::to_string(index) + ")");
    return list[std::size_t(index)];
}

int TXMLNodeCollection::Count()
{
    return int(items().size());
}

IXMLNodePtr TXMLNodeCollection::Nodes(int index)
{
    return CreateChildNode(item(index));
}

void TXMLNodeCollection::Clear()
{
    const std::vector<QDomElement> list = items();
    for (const QDomElement &child : list) element_.removeChild(child);
    doc_->ElementsChanged();
}

void TXMLNodeCollection::Delete(int index)
{
    element_.removeChild(item(index));
    doc_->ElementsChanged();
}

int TXMLNodeCollection::Remove(const IXMLNodePtr &node)
{
    if (!node) return -1;
    const QDomElement target = node->DOMNode();
    const std::vector<QDomElement> &list = items();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == target) {
            element_.removeChild(target);
            doc_->ElementsChanged();
            return int(i);
        }
    return -1;
}

IXMLNodePtr TXMLNodeCollection::AddItem(int index)
{
    return AddChild(ItemTag, index);
}

// --- TXMLDocument ---------------------------------------------------------------------------

std::shared_ptr<TXMLDocument> TXMLDocument::LoadFromFile(const std::string &fileName)
{
    // Only a regular file is read (a link to one is followed), at most one byte beyond the
    // bound, so that a larger one is refused without reading it all.
    std::string bytes;
    try {
        const std::unique_ptr<rtl::TFileStream> file = rtl::OpenRegularFileForRead(fileName, rtl::Links::Followed);
        bytes.resize(static_cast<std::size_t>(MaxFileSize) + 1);
        std::size_t got = 0;
        while (got < bytes.size()) {
            const std::int64_t n = file->Read(bytes.data() + got, static_cast<std::int64_t>(bytes.size() - got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    } catch (const rtl::EStreamError &e) {
        throw EDOMParseError(e.what(), 0, "");
    }
    if (bytes.size() > static_cast<std::size_t>(MaxFileSize))
        throw EDOMParseError("'" + fileName + "' is larger than " + std::to_string(MaxFileSize) + " bytes", 0, "");
    std::shared_ptr<TXMLDocument> doc(new TXMLDocument);
    doc->parse(QByteArray::fromStdString(bytes));
    return doc;
}

std::shared_ptr<TXMLDocument> TXMLDocument::LoadFromXML(const std::string &xmlText)
{
    std::shared_ptr<TXMLDocument> doc(new TXMLDocument);
    doc->parse(QByteArray::fromStdString(xmlText));
    return doc;
}

void TXMLDocument::parse(const QByteArray &bytes)
{
    // The parser is given the text it was measured on, so the bounds hold for what it reads.
    const QString text = decode(bytes);
    checkBounds(text);

    // The DTD comes before the first element: a scan up to there finds entity declarations
    // before anything could expand them.
    QXmlStreamReader scan(text);
    while (!scan.atEnd() && !scan.isStartElement()) {
        scan.readNext();
        if (scan.isDTD() && !scan.entityDeclarations().isEmpty()) {
            const int line = static_cast<int>(scan.lineNumber());
            throw EDOMParseError("entity declarations are not allowed", line, sourceLine(text, line));
        }
    }

    QString message;
    int line = 0;
    int column = 0;
    if (!dom_.setContent(text, true, &message, &line, &column))
        throw EDOMParseError(str(message), line, sourceLine(text, line));
}

IXMLNodePtr TXMLDocument::GetDocBinding(const std::string &tagName, TXMLNodeFactory factory)
{
    const QDomElement root = dom_.documentElement();
    if (root.isNull()) return nullptr;
    if (root.nodeName() == qstr(tagName) || root.localName() == qstr(tagName)) return factory(shared_from_this(), root);
    return DocumentElement();
}

IXMLNodePtr TXMLDocument::DocumentElement()
{
    const QDomElement root = dom_.documentElement();
    if (root.isNull()) return nullptr;
    return NodeClass<TXMLNode>()(shared_from_this(), root);
}

} // namespace xml
