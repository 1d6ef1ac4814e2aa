// The report engine's component, automation application and viewer control, as the
// report filter names them. The engine has no Linux runtime: these types are declared and
// never defined, so a pointer to them can be held and passed on, and nothing can call them.
#pragma once

namespace crpe {

class TCrpe;
class TCrystalActiveXReportViewer;

// The application object of the engine's automation type library.
namespace CrystalActiveXReportViewerLib {
class TApplication;
} // namespace CrystalActiveXReportViewerLib

} // namespace crpe
