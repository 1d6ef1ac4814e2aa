/*
 * Builds the filter component's owned objects (a string list, a data connection parented to this
 * component and two fonts), frees them in a fixed order on destruction, and registers the class on
 * the palette.
 */
#include "TReportFilter.h"

#include "rtl/ComponentPalette.h"

TReportFilter::TReportFilter(rtl::TComponent *AOwner)
    : rtl::TComponent(AOwner), FStrings(std::make_unique<rtl::TStringList>()),
      FConnection(new firedac::TFDConnection(this)), FLabelFont(std::make_unique<vcl::TFont>()),
      FEditFont(std::make_unique<vcl::TFont>())
{
}

TReportFilter::~TReportFilter()
{
    FStrings.reset();
    delete FConnection; // leaves this component's list of owned components
    // The pointer is cleared once the connection is gone, so nothing later sees a dangling value.
    FConnection = nullptr;
    FLabelFont.reset();
    FEditFont.reset();
}

namespace TReportFilterUnit {

void Register() { rtl::RegisterComponents("Talvor", {"TReportFilter"}); }

} // namespace TReportFilterUnit
