// The report filter component's shell: the properties a host sets at design time, the
// objects the component owns, its font copies and its palette registration. The parameter
// panel it is meant to build is not part of the system; the report engine's objects are
// held as opaque references and never called (the engine has no Linux runtime).
#pragma once

#include "crpe/Crpe.h"
#include "firedac/FireDAC.h"
#include "rtl/Classes.h"
#include "rtl/StringList.h"
#include "vcl/Font.h"
#include "vcl/widgets/ExtCtrls.h"

#include <QPointer>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>

// Asks the host for the value of a report parameter.
using TOnSearchParamValue = std::function<QVariant(rtl::TObject *Sender, const QString &ParamName)>;

class TReportFilter : public rtl::TComponent {
public:
    explicit TReportFilter(rtl::TComponent *AOwner);
    ~TReportFilter() override;
    std::string ClassName() const override { return "TReportFilter"; }

    // Published. The references are the host's; the component owns none of them.
    crpe::TCrpe *CRPE = nullptr;
    crpe::CrystalActiveXReportViewerLib::TApplication *CrystalApplication = nullptr;
    crpe::TCrystalActiveXReportViewer *CrystalActiveXReportViewer = nullptr;
    TOnSearchParamValue OnSearchParamValue;
    QPointer<vcl::TPanel> OwnerPanel;

    // The component's own font objects; setting copies every attribute of the given font.
    vcl::TFont *LabelFont() const { return FLabelFont.get(); }
    void SetLabelFont(const vcl::TFont &Value) { FLabelFont->Assign(Value); }
    vcl::TFont *EditFont() const { return FEditFont.get(); }
    void SetEditFont(const vcl::TFont &Value) { FEditFont->Assign(Value); }

    std::int32_t TopMargin = 30;
    std::int32_t LeftMargin = 15;
    std::int32_t LabelWidth = 150;
    std::int32_t EditMargin = 10;

    // The owned objects, for the parameter panel that is not built.
    rtl::TStringList *Strings() const { return FStrings.get(); }
    firedac::TFDConnection *Connection() const { return FConnection; }

private:
    std::unique_ptr<rtl::TStringList> FStrings;
    firedac::TFDConnection *FConnection = nullptr;
    std::unique_ptr<vcl::TFont> FLabelFont;
    std::unique_ptr<vcl::TFont> FEditFont;
    QString FText1, FText2, FText3, FText4;
    std::int32_t FValue = 0;
};

namespace TReportFilterUnit {
// Puts TReportFilter on the palette page "Talvor".
void Register();
} // namespace TReportFilterUnit
