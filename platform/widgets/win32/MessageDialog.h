#pragma once

#include "platform/Dialogs.h"

namespace kestrane::platform {

// The message box of the system (MessageBoxW): "Error" with the stop icon or "Information" with
// the information icon, the text, and one OK button; owned by the main window, which takes no
// input while it is open.
class TWin32MessageDialog final : public TMessageDialog {
public:
    using TMessageDialog::TMessageDialog;

protected:
    void ShowModal(const std::string& text, TMsgDlgType type) override;
};

TWin32MessageDialog& MessageDialog();

} // namespace kestrane::platform
