/*
 * Turns cursor requests into Qt's application-wide override cursor, on the window thread, and then
 * passes the request to OnChange.
 */
#include "ScreenCursor.h"

#include "Application.h"

#include <QApplication>
#include <QCursor>

namespace kestrane::platform {

void TWidgetScreen::ShowCursor(TCursor cursor) {
    // The command may set it from the thread it runs on.
    OnWindowThread([&] {
        // Qt stacks override cursors, so the flag allows one at most: hourglass, hourglass,
        // default pushes once and pops once.
        if (cursor == TCursor::crHourGlass && !overriding_) {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            overriding_ = true;
        } else if (cursor == TCursor::crDefault && overriding_) {
            QApplication::restoreOverrideCursor();
            overriding_ = false;
        }
        if (OnChange)
            OnChange(cursor);
    });
}

TWidgetScreen& Screen() {
    static TWidgetScreen screen;
    return screen;
}

} // namespace kestrane::platform
