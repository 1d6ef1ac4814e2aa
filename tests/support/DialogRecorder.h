// Answers every message box at once with OK and keeps what was asked; the answerer that was
// in place before comes back when the recorder goes.
#pragma once

#include "vcl/widgets/Dialogs.h"

#include <vector>

namespace testing_support {

struct DialogRecorder {
    std::vector<vcl::TDialogRequest> requests;
    vcl::TDialogAnswerer previous;

    DialogRecorder()
    {
        previous = vcl::SetDialogAnswerer([this](const vcl::TDialogRequest &r) {
            requests.push_back(r);
            return vcl::IDOK;
        });
    }
    ~DialogRecorder() { vcl::SetDialogAnswerer(previous); }
    DialogRecorder(const DialogRecorder &) = delete;
    DialogRecorder &operator=(const DialogRecorder &) = delete;
};

} // namespace testing_support
