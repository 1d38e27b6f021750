/*
 * Shows a text in an application-modal box with one button. MessageDialog() hands out the single
 * dialog object, built on Screen(); its ShowModal goes to the window thread, builds a fresh
 * TMessageBox there, sizes and centres it, and blocks in exec() until the box is closed.
 */
#include "MessageDialog.h"

#include "Application.h"
#include "Forms.h"
#include "ScreenCursor.h"
#include "platform/browse/DisplayName.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

namespace kestrane::platform {

// Two outcomes only: every type other than mtError reads "Information", and the constructor splits
// the icon the same way.
QString TMessageBox::Caption(TMsgDlgType type) {
    return type == TMsgDlgType::mtError ? QStringLiteral("Error") : QStringLiteral("Information");
}

TMessageBox::TMessageBox(const QString& text, TMsgDlgType type, QWidget* owner)
    : QDialog(owner), type_(type) {
    setWindowTitle(Caption(type));
    setWindowModality(Qt::ApplicationModal);
    // This replaces the whole set of flags, so Qt::Dialog has to be among them for the box to stay
    // a window of its own when it has an owner.
    setWindowFlags(MessageBoxFlags);
    // Must come before the message width is measured below, which uses the font the label inherits
    // from here.
    setFont(WindowFont(QStringLiteral("MS Sans Serif"), 11, true));

    auto* image = new QLabel(this);
    image->setObjectName(QStringLiteral("Image"));
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    image->setPixmap(style()
                         ->standardIcon(type == TMsgDlgType::mtError
                                            ? QStyle::SP_MessageBoxCritical
                                            : QStyle::SP_MessageBoxInformation,
                                        nullptr, this)
                         .pixmap(iconSize, iconSize));
    image->setAlignment(Qt::AlignTop);

    message_ = new QLabel(text, this);
    message_->setObjectName(QStringLiteral("Message"));
    // Keeps a text that contains "<" or "&" from being read as markup.
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    // Long texts wrap at half the width of the screen.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const int limit = screen->geometry().width() / 2;
        message_->setMaximumWidth(limit);
        // A word-wrapping label would otherwise settle for a narrower shape. With a limit of 960,
        // a text 300 pixels wide stays on one line, while one of 2000 wraps at 960.
        message_->setMinimumWidth(std::min(limit, message_->fontMetrics().horizontalAdvance(text)));
    }

    okButton_ = new QPushButton(QStringLiteral("&OK"), this);
    okButton_->setObjectName(QStringLiteral("OK"));
    okButton_->setDefault(true);
    okButton_->setMinimumWidth(75);
    connect(okButton_, &QPushButton::clicked, this, &QDialog::accept);

    auto* body = new QHBoxLayout;
    body->setSpacing(16);
    body->addWidget(image);
    body->addWidget(message_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(okButton_);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(body);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

QString TMessageBox::Text() const {
    return message_->text();
}

void TWidgetMessageDialog::ShowModal(const std::string& text, TMsgDlgType type) {
    // The command may ask for the box from the thread it runs on.
    OnWindowThread([&] {
        // A name in the text is shown as the lists show it.
        TMessageBox box(QString::fromStdString(browse::DisplayName(text)), type, BoxOwner());
        // Centring needs the final size, so the layout is settled first.
        box.adjustSize();
        CentreOnScreen(&box);
        // Esc closes the box through QDialog's reject, so the one button is also the cancel
        // button.
        box.exec();
    });
}

// Screen() is complete before the dialog is, so it is also destroyed after it.
TWidgetMessageDialog& MessageDialog() {
    static TWidgetMessageDialog dialog(Screen());
    return dialog;
}

} // namespace kestrane::platform
