#pragma once

#include "platform/Screen.h"

#include <string>

namespace kestrane::platform {

enum class TMsgDlgType { mtError, mtInformation };

// The modal message box: a text, a kind, and the single button OK.
class TMessageDialog {
public:
    explicit TMessageDialog(TScreen& screen) : screen_(screen) {}
    virtual ~TMessageDialog() = default;

    // Returns when the user has closed the box. While it is open the mouse shows the normal arrow;
    // afterwards the cursor that was set before comes back, a busy cursor included.
    void MessageDlg(const std::string& text, TMsgDlgType type) {
        const TCursor before = screen_.Cursor();
        screen_.SetCursor(TCursor::crDefault);
        struct Restore {
            TScreen& screen;
            TCursor cursor;
            ~Restore() { screen.SetCursor(cursor); }
        } restore{screen_, before};
        ShowModal(text, type);
    }

protected:
    virtual void ShowModal(const std::string& text, TMsgDlgType type) = 0;

private:
    TScreen& screen_;
};

} // namespace kestrane::platform
