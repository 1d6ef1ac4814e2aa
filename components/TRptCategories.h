// Typed binding of the report categories file ("categorias.xml"): a root "RptCategories"
// whose "Category" children hold their values as child elements "ID", "Description",
// "Order", "Icon" and "Color". The catalogue only reads it; values can be changed and
// categories added in memory, and nothing saves the document back.
#pragma once

#include "XMLDoc.h"

#include <memory>
#include <string>

class IXMLCategoryType : public virtual xml::IXMLNode {
public:
    static constexpr const char *IID = "{24DCBEBD-569A-49B4-8169-AD903A0B4D3F}";

    // Each getter fails with EVariantTypeCastError when its element is missing or empty (a
    // missing one is then added, empty) and with EXMLDocError when the element holds more
    // than one node or a child element.
    virtual std::string Get_ID() = 0;
    virtual std::string Get_Description() = 0;
    virtual int Get_Order() = 0;
    virtual std::string Get_Icon() = 0;
    virtual std::string Get_Color() = 0;
    virtual void Set_ID(const std::string &value) = 0;
    virtual void Set_Description(const std::string &value) = 0;
    virtual void Set_Order(int value) = 0;
    virtual void Set_Icon(const std::string &value) = 0;
    virtual void Set_Color(const std::string &value) = 0;
};

class IXMLRptCategoriesType : public virtual xml::IXMLNodeCollection {
public:
    static constexpr const char *IID = "{BA29A912-2FCC-4054-B7CA-0C4682A4CECD}";

    // The category at Index (0 .. Count() - 1, document order); EListError outside.
    virtual std::shared_ptr<IXMLCategoryType> Get_Category(int Index) = 0;
    // A new, empty "Category" as the last child of the root.
    virtual std::shared_ptr<IXMLCategoryType> Add() = 0;
    // A new, empty "Category" at child position Index of the root (every child node counts);
    // appended when Index is beyond the last child or negative.
    virtual std::shared_ptr<IXMLCategoryType> Insert(int Index) = 0;
};

class TXMLCategoryType : public xml::TXMLNode, public virtual IXMLCategoryType {
public:
    using xml::TXMLNode::TXMLNode;

    std::string Get_ID() override;
    std::string Get_Description() override;
    int Get_Order() override;
    std::string Get_Icon() override;
    std::string Get_Color() override;
    void Set_ID(const std::string &value) override;
    void Set_Description(const std::string &value) override;
    void Set_Order(int value) override;
    void Set_Icon(const std::string &value) override;
    void Set_Color(const std::string &value) override;
};

class TXMLRptCategoriesType : public xml::TXMLNodeCollection, public virtual IXMLRptCategoriesType {
public:
    using xml::TXMLNodeCollection::TXMLNodeCollection;

    void AfterConstruction() override;

    std::shared_ptr<IXMLCategoryType> Get_Category(int Index) override;
    std::shared_ptr<IXMLCategoryType> Add() override;
    std::shared_ptr<IXMLCategoryType> Insert(int Index) override;
};

// Parses the file and returns its root bound as TXMLRptCategoriesType; empty when the root
// element is not named "RptCategories". EDOMParseError when the file cannot be read or is not
// well-formed. The returned reference keeps the document alive.
std::shared_ptr<IXMLRptCategoriesType> LoadRptCategories(const std::string &FileName);
