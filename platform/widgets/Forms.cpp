#include "platform/widgets/Forms.h"

#include "platform/widgets/Application.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <algorithm>

namespace kestrane::platform {

QFont WindowFont(const QString& family, int height, bool bold) {
    QFont font;
    // Faces of about the same width as the named one come first, so that the texts still fit
    // where it is missing.
    font.setFamilies({family, QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                      QStringLiteral("Nimbus Sans"), QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(height);
    font.setBold(bold);
    return font;
}

void TForm::SetCaption(const std::string& caption) {
    setWindowTitle(QString::fromStdString(caption));
}

void TForm::SetBounds(int left, int top, int width, int height) {
    move(left, top);
    resize(std::max(0, width - 2 * FrameWidth),
           std::max(0, height - 2 * FrameWidth - CaptionHeight));
}

void TForm::showEvent(QShowEvent* event) {
    if (!shown_) {
        shown_ = true;
        PlaceOnFirstShow();
    }
    QWidget::showEvent(event);
}

void TForm::PlaceOnFirstShow() {
    if (position_ != TPosition::poScreenCenter)
        return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    // Before the window manager has framed the window its frame is not known yet; the outer size
    // that the bounds allowed for stands in for it.
    QSize outer = frameGeometry().size();
    if (outer == size())
        outer += QSize(2 * FrameWidth, 2 * FrameWidth + CaptionHeight);
    const QRect area = screen->geometry();
    const int left = std::max(0, (area.width() - outer.width()) / 2);
    const int top = std::max(0, (area.height() - outer.height()) / 2);
    move(area.left() + left, area.top() + top);
}

void TForm::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted() && Application != nullptr && Application->MainForm() == this)
        QCoreApplication::exit(0);
}

} // namespace kestrane::platform
