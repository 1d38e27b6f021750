#include "tests/app/WindowTesting.h"

#include "MessageDialog.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>

namespace kestrane::testing {

InDirectory::InDirectory(const std::filesystem::path& directory)
    : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
}

InDirectory::~InDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
}

void ShowActive(QWidget* window) {
    window->show();
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window))
        ADD_FAILURE() << "the window did not become active";
}

void ClickEntry(QListWidget* list, int row) {
    const QPoint where = list->visualItemRect(list->item(row)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, where);
}

void DoubleClickEntry(QListWidget* list, int row) {
    const QPoint where = list->visualItemRect(list->item(row)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, where);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, where);
}

QStringList Entries(const QListWidget* list) {
    QStringList entries;
    for (int row = 0; row < list->count(); ++row)
        entries.push_back(list->item(row)->text());
    return entries;
}

namespace {

QString IconOf(QWidget* box) {
    if (auto* system = qobject_cast<QMessageBox*>(box)) {
        switch (system->icon()) {
        case QMessageBox::Critical:
            return QStringLiteral("stop");
        case QMessageBox::Information:
            return QStringLiteral("information");
        default:
            return QStringLiteral("other");
        }
    }
    const auto* image = box->findChild<QLabel*>(QStringLiteral("Image"));
    if (image == nullptr)
        return QStringLiteral("other");
    const QImage shown = image->pixmap().toImage();
    const auto standard = [&](QStyle::StandardPixmap which) {
        return box->style()
            ->standardIcon(which, nullptr, box)
            .pixmap(image->pixmap().size())
            .toImage();
    };
    if (shown == standard(QStyle::SP_MessageBoxCritical))
        return QStringLiteral("stop");
    if (shown == standard(QStyle::SP_MessageBoxInformation))
        return QStringLiteral("information");
    return QStringLiteral("other");
}

QString TextOf(QWidget* box) {
    if (auto* system = qobject_cast<QMessageBox*>(box))
        return system->text();
    if (auto* dialog = dynamic_cast<platform::TMessageBox*>(box))
        return dialog->Text();
    return {};
}

BoxSeen Describe(QWidget* box) {
    BoxSeen seen;
    seen.caption = box->windowTitle();
    seen.text = TextOf(box);
    seen.icon = IconOf(box);
    for (const QPushButton* button : box->findChildren<QPushButton*>()) {
        if (!button->isVisible())
            continue;
        seen.buttons.push_back(button->text());
        if (button->isDefault())
            seen.defaultButton = button->text();
    }
    seen.arrowCursor = QApplication::overrideCursor() == nullptr;
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QPoint offset = box->frameGeometry().center() - screen.center();
    seen.centred = std::abs(offset.x()) <= 2 && std::abs(offset.y()) <= 2;
    return seen;
}

void Close(QWidget* box, CloseWith closeWith) {
    switch (closeWith) {
    case CloseWith::Enter:
        QTest::keyClick(box, Qt::Key_Return);
        return;
    case CloseWith::Escape:
        QTest::keyClick(box, Qt::Key_Escape);
        return;
    case CloseWith::Click:
        break;
    }
    const QList<QPushButton*> buttons = box->findChildren<QPushButton*>();
    if (!buttons.isEmpty())
        buttons.front()->click();
}

} // namespace

std::vector<BoxSeen> WatchBoxes(const std::function<void()>& action, CloseWith closeWith,
                                const std::function<void(QWidget*)>& whileOpen) {
    std::vector<BoxSeen> seen;
    int waited = 0;
    QTimer watcher;
    watcher.setInterval(5);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        QWidget* box = QApplication::activeModalWidget();
        if (box == nullptr || !box->isVisible())
            return;
        // Let the box finish placing itself before it is looked at.
        if (++waited < 3)
            return;
        waited = 0;
        seen.push_back(Describe(box));
        if (whileOpen)
            whileOpen(box);
        Close(box, closeWith);
        // A box that did not close would hang the test; close it for good.
        if (box->isVisible()) {
            ADD_FAILURE() << "the box \"" << box->windowTitle().toStdString() << "\" stayed open";
            box->close();
        }
    });
    watcher.start();
    action();
    watcher.stop();
    return seen;
}

BoxSeen Box(const QString& caption, const QString& text, const QString& icon,
            const QString& button) {
    BoxSeen box;
    box.caption = caption;
    box.text = text;
    box.icon = icon;
    box.buttons = {button};
    box.defaultButton = button;
    box.arrowCursor = true;
    box.centred = true;
    return box;
}

bool operator==(const BoxSeen& a, const BoxSeen& b) {
    return a.caption == b.caption && a.text == b.text && a.icon == b.icon &&
           a.buttons == b.buttons && a.defaultButton == b.defaultButton &&
           a.arrowCursor == b.arrowCursor && a.centred == b.centred;
}

void PrintTo(const BoxSeen& box, std::ostream* out) {
    *out << "{caption \"" << box.caption.toStdString() << "\", text \"" << box.text.toStdString()
         << "\", icon " << box.icon.toStdString() << ", buttons \""
         << box.buttons.join(QStringLiteral("\", \"")).toStdString() << "\", default \""
         << box.defaultButton.toStdString() << "\"" << (box.arrowCursor ? "" : ", busy cursor")
         << (box.centred ? "" : ", off centre") << "}";
}

} // namespace kestrane::testing
