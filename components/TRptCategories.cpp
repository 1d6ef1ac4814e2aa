/*
 * Implements the typed binding of the categories file. Each category getter and setter reads or
 * writes the text of one named child element. The collection registers "Category" as its item
 * element, so those children are created as TXMLCategoryType. LoadRptCategories parses a file and
 * binds its root through the same classes.
 */
#include "TRptCategories.h"

namespace {

// A node reference as a typed one: empty when the node does not implement the interface.
template <class I>
std::shared_ptr<I> query(const xml::IXMLNodePtr &node)
{
    // A failed cast yields an empty pointer rather than an exception, so callers must check the
    // result.
    return std::dynamic_pointer_cast<I>(node);
}

} // namespace

// --- TXMLCategoryType -----------------------------------------------------------------------

std::string TXMLCategoryType::Get_ID()
{
    return xml::VarToText(ChildNodes("ID")->NodeValue());
}

std::string TXMLCategoryType::Get_Description()
{
    return xml::VarToText(ChildNodes("Description")->NodeValue());
}

int TXMLCategoryType::Get_Order()
{
    // Order is kept as element text: Set_Order(3) writes "3", and this getter converts the text
    // back to an int through VarToInt.
    return xml::VarToInt(ChildNodes("Order")->NodeValue());
}

std::string TXMLCategoryType::Get_Icon()
{
    return xml::VarToText(ChildNodes("Icon")->NodeValue());
}

std::string TXMLCategoryType::Get_Color()
{
    return xml::VarToText(ChildNodes("Color")->NodeValue());
}

void TXMLCategoryType::Set_ID(const std::string &value)
{
    ChildNodes("ID")->SetNodeValue(value);
}

void TXMLCategoryType::Set_Description(const std::string &value)
{
    ChildNodes("Description")->SetNodeValue(value);
}

void TXMLCategoryType::Set_Order(int value)
{
    ChildNodes("Order")->SetNodeValue(std::to_string(value));
}

void TXMLCategoryType::Set_Icon(const std::string &value)
{
    ChildNodes("Icon")->SetNodeValue(value);
}

void TXMLCategoryType::Set_Color(const std::string &value)
{
    ChildNodes("Color")->SetNodeValue(value);
}

// --- TXMLRptCategoriesType ------------------------------------------------------------------

void TXMLRptCategoriesType::AfterConstruction()
{
    // The registration uses the collection's own namespace, so "Category" children created or read
    // under this root bind as TXMLCategoryType. ItemTag makes those elements the collection's
    // items. The base AfterConstruction runs after both are set.
    RegisterChildNode("Category", xml::NodeClass<TXMLCategoryType>(), NamespaceURI());
    ItemTag = "Category";
    xml::TXMLNodeCollection::AfterConstruction();
}

std::shared_ptr<IXMLCategoryType> TXMLRptCategoriesType::Get_Category(int Index)
{
    return query<IXMLCategoryType>(Nodes(Index));
}

std::shared_ptr<IXMLCategoryType> TXMLRptCategoriesType::Add()
{
    // An index of -1 makes AddItem append, which gives Add its "last child" behaviour.
    return query<IXMLCategoryType>(AddItem(-1));
}

std::shared_ptr<IXMLCategoryType> TXMLRptCategoriesType::Insert(int Index)
{
    return query<IXMLCategoryType>(AddItem(Index));
}

// --- LoadRptCategories ----------------------------------------------------------------------

std::shared_ptr<IXMLRptCategoriesType> LoadRptCategories(const std::string &FileName)
{
    const std::shared_ptr<xml::TXMLDocument> doc = xml::TXMLDocument::LoadFromFile(FileName);
    // GetDocBinding binds the document root as TXMLRptCategoriesType under the name
    // "RptCategories". The cast then gives the interface, or an empty pointer when binding did not
    // produce one.
    return query<IXMLRptCategoriesType>(doc->GetDocBinding("RptCategories", xml::NodeClass<TXMLRptCategoriesType>()));
}
