// The XML document and data-binding classes that typed bindings (the report categories file)
// stand on, over QtXml's DOM with namespace processing. Nodes are handed out as shared
// references; every node object holds its document, so a reference to any node (the root
// element in practice) keeps the whole document alive.
//
// The parser refuses entity declarations: a file of this kind needs none, and refusing them
// rules out expansion bombs. External entities are never fetched.
#pragma once

#include "rtl/SysUtils.h"

#include <QDomDocument>
#include <QDomElement>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace xml {

// A file that cannot be read or is not well-formed XML. The message is the reason, CR LF,
// "Line", the line number, CR LF and the first 40 characters of that line.
class EDOMParseError : public rtl::Exception {
public:
    EDOMParseError(const std::string &reason, int line, const std::string &srcText);
    std::string Reason;
    int Line;
    std::string SrcText;
};

// Misuse of a node: a value element that does not hold a single text node.
class EXMLDocError : public rtl::Exception {
public:
    using rtl::Exception::Exception;
};

// A node value that cannot become the type asked for (null to text, text to integer).
class EVariantTypeCastError : public rtl::Exception {
public:
    using rtl::Exception::Exception;
};

// A node value as the binding sees it: null (no text) or a text (UTF-8).
using TNodeValue = std::optional<std::string>;
std::string VarToText(const TNodeValue &value);
int VarToInt(const TNodeValue &value);

class TXMLDocument;
class IXMLNode;
using IXMLNodePtr = std::shared_ptr<IXMLNode>;

// The node interface: the part of it that typed bindings and their users call.
class IXMLNode {
public:
    virtual ~IXMLNode() = default;

    virtual std::string NodeName() const = 0;     // qualified name
    virtual std::string LocalName() const = 0;
    virtual std::string NamespaceURI() const = 0;
    virtual bool HasChildNodes() const = 0;
    // True when the element holds exactly one text or CDATA node.
    virtual bool IsTextElement() const = 0;

    // The element's text: empty for no child (an empty text node is added), the value of a
    // single text or CDATA child, else EXMLDocError.
    virtual std::string Text() = 0;
    virtual void SetText(const std::string &text) = 0;
    // Text() with empty text as null.
    virtual TNodeValue NodeValue() = 0;
    virtual void SetNodeValue(const TNodeValue &value) = 0;

    // The first child element whose qualified or local name is name; created (empty, appended)
    // when there is none, as the platform's default options do.
    virtual IXMLNodePtr ChildNodes(const std::string &name) = 0;
    // A new element under this one at child position index (-1: appended).
    virtual IXMLNodePtr AddChild(const std::string &tagName, int index = -1) = 0;

    virtual QDomElement DOMNode() const = 0;
    virtual std::shared_ptr<TXMLDocument> OwnerDocument() const = 0;
};

// The collection interface: an element whose children of one tag are its items.
class IXMLNodeCollection : public virtual IXMLNode {
public:
    virtual int Count() = 0;
    virtual IXMLNodePtr Nodes(int index) = 0; // EListError outside 0 .. Count() - 1
    virtual void Clear() = 0;
    virtual void Delete(int index) = 0;
    virtual int Remove(const IXMLNodePtr &node) = 0; // the item's former index, -1 when none
};

class TXMLNode;
// Makes the node object of an element for a binding class.
using TXMLNodeFactory =
    std::function<std::shared_ptr<TXMLNode>(std::shared_ptr<TXMLDocument> doc, QDomElement element)>;

template <class T>
TXMLNodeFactory NodeClass()
{
    return [](std::shared_ptr<TXMLDocument> doc, QDomElement element) -> std::shared_ptr<TXMLNode> {
        auto node = std::make_shared<T>(std::move(doc), std::move(element));
        node->AfterConstruction();
        return node;
    };
}

class TXMLNode : public virtual IXMLNode {
public:
    TXMLNode(std::shared_ptr<TXMLDocument> doc, QDomElement element);

    // Runs once the object is made; bindings register their child classes here.
    virtual void AfterConstruction() {}

    std::string NodeName() const override;
    std::string LocalName() const override;
    std::string NamespaceURI() const override;
    bool HasChildNodes() const override;
    bool IsTextElement() const override;
    std::string Text() override;
    void SetText(const std::string &text) override;
    TNodeValue NodeValue() override;
    void SetNodeValue(const TNodeValue &value) override;
    IXMLNodePtr ChildNodes(const std::string &name) override;
    IXMLNodePtr AddChild(const std::string &tagName, int index = -1) override;
    QDomElement DOMNode() const override { return element_; }
    std::shared_ptr<TXMLDocument> OwnerDocument() const override { return doc_; }

protected:
    // Child elements of this tag (namespace namespaceURI) become objects of the given class.
    void RegisterChildNode(const std::string &tagName, TXMLNodeFactory factory, const std::string &namespaceURI = "");
    // The node object of one of this element's child elements.
    std::shared_ptr<TXMLNode> CreateChildNode(const QDomElement &child);
    static bool NameMatches(const QDomElement &element, const std::string &name);

    std::shared_ptr<TXMLDocument> doc_;
    QDomElement element_;

private:
    // The single text node of the element (added when it has none), else EXMLDocError.
    QDomNode textNode();

    struct ChildClass {
        TXMLNodeFactory factory;
        std::string namespaceURI;
    };
    std::map<std::string, ChildClass> childClasses_;
};

class TXMLNodeCollection : public TXMLNode, public virtual IXMLNodeCollection {
public:
    using TXMLNode::TXMLNode;

    int Count() override;
    IXMLNodePtr Nodes(int index) override;
    void Clear() override;
    void Delete(int index) override;
    int Remove(const IXMLNodePtr &node) override;

protected:
    // A new item element at child position index of this element (-1 or beyond the last
    // child: appended).
    IXMLNodePtr AddItem(int index);

    std::string ItemTag; // items are made in this element's namespace

private:
    bool isItem(const QDomElement &child) const;
    QDomElement item(int index);
    // The item elements in document order, listed once and listed again only after the
    // document's elements were added or removed through a node, so that counting and indexing
    // cost the same for the thousandth item as for the first.
    const std::vector<QDomElement> &items();

    std::vector<QDomElement> items_;
    std::uint64_t itemsRevision_ = 0;
    bool itemsListed_ = false;
};

class TXMLDocument : public std::enable_shared_from_this<TXMLDocument> {
public:
    // Files are refused (EDOMParseError, before the DOM is built) beyond these bounds, far
    // above anything a file of this kind holds; within them a file loads in about a second
    // at most. The bounds are counted on the decoded text, so they mean the same in UTF-8 and
    // in UTF-16.
    static constexpr std::int64_t MaxFileSize = 4 << 20;
    static constexpr int MaxDepth = 64;
    static constexpr int MaxAttributes = 64;
    // Elements, comments, processing instructions and CDATA sections together: more than
    // a file of MaxFileSize bytes of categories holds (values of one character take 105
    // bytes a category, six elements).
    static constexpr long MaxNodes = 250000;
    // Attributes of all elements together (a categories file has none).
    static constexpr long MaxAttributeNodes = 50000;
    static constexpr long MaxDeclarationsInScope = 16;

    // Parses the file at once (a link to it is followed); EDOMParseError when it is not a
    // regular file, cannot be read or decoded, is larger than MaxFileSize, goes beyond one
    // of the other bounds or is not well-formed.
    static std::shared_ptr<TXMLDocument> LoadFromFile(const std::string &fileName);
    static std::shared_ptr<TXMLDocument> LoadFromXML(const std::string &xmlText);

    // The root element's object: of the bound class when its qualified or local name is
    // tagName (exact case), a plain node otherwise; empty for a document without root.
    IXMLNodePtr GetDocBinding(const std::string &tagName, TXMLNodeFactory factory);
    IXMLNodePtr DocumentElement();

    QDomDocument &DOMDocument() { return dom_; }
    // Counts the elements added or removed through the document's nodes (lists of items made
    // before a change are made again after it). Changes made on DOMDocument() or DOMNode()
    // directly are not counted.
    std::uint64_t Revision() const { return revision_; }
    void ElementsChanged() { ++revision_; }

private:
    TXMLDocument() = default;
    // EDOMParseError when the text goes beyond one of the bounds above.
    static void checkBounds(QStringView text);
    void parse(const QByteArray &bytes);

    QDomDocument dom_;
    std::uint64_t revision_ = 0;
};

} // namespace xml
