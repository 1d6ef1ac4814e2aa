// The database connection component that the report filter owns. No code of the system
// opens it (the filter's parameter panel is not built), so it is a bare component: it
// takes part in ownership and nothing else.
#pragma once

#include "rtl/Classes.h"

namespace firedac {

class TFDConnection : public rtl::TComponent {
public:
    using rtl::TComponent::TComponent;
    std::string ClassName() const override { return "TFDConnection"; }
};

} // namespace firedac
