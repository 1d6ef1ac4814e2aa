// Drag-and-drop events between controls: the dragged control's component is the Source
// (nullptr when the drag comes from outside the application).
#pragma once

#include "vcl/widgets/Controls.h"

#include <functional>

namespace vcl {

enum class TDragState { dsDragEnter, dsDragLeave, dsDragMove };
using enum TDragState;

// Accept starts true; the handler clears it to refuse the drop here.
using TDragOverEvent =
    std::function<void(TComponent *Sender, TComponent *Source, int X, int Y, TDragState State, bool &Accept)>;
using TDragDropEvent = std::function<void(TComponent *Sender, TComponent *Source, int X, int Y)>;

// Control style flags the system's code sets.
enum TControlStyleFlag : unsigned { csDisplayDragImage = 0x1 };
using TControlStyle = unsigned;

} // namespace vcl
