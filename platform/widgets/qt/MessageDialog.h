#pragma once

#include "platform/Dialogs.h"

#include <QDialog>

class QLabel;
class QPushButton;

namespace kestrane::platform {

// The box that MessageDlg shows: the kind's caption and icon, the text beside the icon, and one
// "&OK" button that Enter and Esc both press; centred on the screen. It belongs to its owner's
// window (BoxOwner()) and keeps every window of the program from input while it is open.
class TMessageBox : public QDialog {
public:
    TMessageBox(const QString& text, TMsgDlgType type, QWidget* owner = nullptr);

    TMsgDlgType Type() const { return type_; }
    QString Text() const;
    QPushButton* OkButton() const { return okButton_; }

    static QString Caption(TMsgDlgType type);

private:
    TMsgDlgType type_;
    QLabel* message_;
    QPushButton* okButton_;
};

class TWidgetMessageDialog final : public TMessageDialog {
public:
    using TMessageDialog::TMessageDialog;

protected:
    void ShowModal(const std::string& text, TMsgDlgType type) override;
};

TWidgetMessageDialog& MessageDialog();

} // namespace kestrane::platform
