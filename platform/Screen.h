#pragma once

namespace kestrane::platform {

enum class TCursor { crDefault, crHourGlass };

// The screen cursor of the whole program. crHourGlass shows the busy cursor over every window of
// the program, whatever each window's own cursor; crDefault gives every window its own back.
class TScreen {
public:
    virtual ~TScreen() = default;

    TCursor Cursor() const { return cursor_; }
    // Setting the cursor that is already set does nothing.
    void SetCursor(TCursor cursor) {
        if (cursor == cursor_)
            return;
        cursor_ = cursor;
        ShowCursor(cursor);
    }

protected:
    virtual void ShowCursor(TCursor cursor) = 0;

private:
    TCursor cursor_ = TCursor::crDefault;
};

} // namespace kestrane::platform
