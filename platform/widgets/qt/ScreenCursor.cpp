#include "ScreenCursor.h"

#include <QApplication>
#include <QCursor>

namespace kestrane::platform {

void TWidgetScreen::ShowCursor(TCursor cursor) {
    if (cursor == TCursor::crHourGlass && !overriding_) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        overriding_ = true;
    } else if (cursor == TCursor::crDefault && overriding_) {
        QApplication::restoreOverrideCursor();
        overriding_ = false;
    }
    if (OnChange)
        OnChange(cursor);
}

TWidgetScreen& Screen() {
    static TWidgetScreen screen;
    return screen;
}

} // namespace kestrane::platform
