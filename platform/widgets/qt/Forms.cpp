#include "Forms.h"

#include "Application.h"
#include "platform/browse/DroppedPaths.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QShortcut>
#include <QStringList>
#include <QSysInfo>
#include <algorithm>
#include <cstdlib>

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

namespace {

// The local files and folders in a drop. The list is read as sent, since the toolkit's own
// reading of it turns bytes that are not UTF-8 into stand-ins.
std::vector<std::string> DroppedPaths(const QMimeData& data) {
    const QByteArray uris = data.data(QStringLiteral("text/uri-list"));
    return browse::PathsFromUriList(
        std::string_view(uris.constData(), static_cast<std::size_t>(uris.size())),
        QSysInfo::machineHostName().toStdString());
}

// A drop only hands over names: it is taken as a copy or a link, never as a move, which would
// let the program the files come from remove them once the drop is over. The proposed one of the
// two where the source offers it, else a copy, else a link; none when only a move is offered.
Qt::DropAction TakenAction(const QDropEvent& event) {
    const Qt::DropActions offered = event.possibleActions();
    const Qt::DropAction proposed = event.proposedAction();
    if ((proposed == Qt::CopyAction || proposed == Qt::LinkAction) && offered.testFlag(proposed))
        return proposed;
    if (offered.testFlag(Qt::CopyAction))
        return Qt::CopyAction;
    if (offered.testFlag(Qt::LinkAction))
        return Qt::LinkAction;
    return Qt::IgnoreAction;
}

// Takes a drag or a drop that holds files or folders, as a copy or a link.
bool Take(QDropEvent& event) {
    const Qt::DropAction action = TakenAction(event);
    if (action == Qt::IgnoreAction || DroppedPaths(*event.mimeData()).empty()) {
        event.ignore();
        return false;
    }
    event.setDropAction(action);
    event.accept();
    return true;
}

// A screen reader takes a window of the program for a frame, as it does the other programs'
// windows, rather than for a nameless part of one.
QAccessibleInterface* FormsAsFrames(const QString& /*className*/, QObject* object) {
    if (auto* form = dynamic_cast<TForm*>(object))
        return new QAccessibleWidget(form, QAccessible::Window);
    return nullptr;
}

} // namespace

TForm::TForm() {
    static const bool readAsFrames = (QAccessible::installFactory(&FormsAsFrames), true);
    (void)readAsFrames;
    setAcceptDrops(true);
    auto* refresh = new QShortcut(QKeySequence(Qt::Key_F5), this);
    connect(refresh, &QShortcut::activated, this, [this] {
        if (OnRefresh)
            Dispatch([this] { OnRefresh(this); });
    });
}

void TForm::SetName(const std::string& name) {
    setObjectName(QString::fromStdString(name));
}

void TForm::SetFont(const TFont& font) {
    setFont(WindowFont(QString::fromStdString(font.Name), std::abs(font.Height), font.Bold));
}

void TForm::dragEnterEvent(QDragEnterEvent* event) {
    if (OnDropFiles)
        Take(*event);
}

void TForm::dragMoveEvent(QDragMoveEvent* event) {
    if (OnDropFiles)
        Take(*event);
}

void TForm::dropEvent(QDropEvent* event) {
    if (!OnDropFiles || !Take(*event))
        return;
    std::vector<std::string> paths = DroppedPaths(*event->mimeData());
    QMetaObject::invokeMethod(
        this,
        [this, paths = std::move(paths)] {
            if (OnDropFiles)
                Dispatch([&] { OnDropFiles(paths); });
        },
        Qt::QueuedConnection);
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
