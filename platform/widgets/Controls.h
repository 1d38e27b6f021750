#pragma once

#include "platform/widgets/Application.h"

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <string>

namespace kestrane::platform {

// A line of text. It sizes itself to its text, so that a wider font never cuts it off.
class TLabel : public QLabel {
public:
    explicit TLabel(QWidget* parent);

    void SetCaption(const std::string& caption);
    void SetBounds(int left, int top, int width, int height);

private:
    void AdjustBounds();
};

enum class TCheckBoxState { cbUnchecked, cbChecked, cbGrayed };

class TCheckBox : public QCheckBox {
public:
    explicit TCheckBox(QWidget* parent);

    void SetCaption(const std::string& caption);
    // Widened to its text when the font needs more room than the given width.
    void SetBounds(int left, int top, int width, int height);

    TCheckBoxState State() const;
    void SetState(TCheckBoxState state);
    // True exactly when the state is cbChecked; a greyed box reads as unchecked.
    bool Checked() const { return State() == TCheckBoxState::cbChecked; }
    void SetChecked(bool checked);
};

// A list of entries of which one at most is selected, and the entry with the focus frame is always
// the selected one: a click beside the entries or a Ctrl+click never takes the selection away, and
// coming to the list by keyboard outlines nothing that the first arrow key would then skip.
class TListBox : public QListWidget {
public:
    explicit TListBox(QWidget* parent);

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event) const override;
    void focusInEvent(QFocusEvent* event) override;
};

// A push button. A mouse click, Space or Enter while it has the focus run its click operation.
class TButton : public QPushButton {
public:
    explicit TButton(QWidget* parent);

    void SetCaption(const std::string& caption);
    void SetBounds(int left, int top, int width, int height);

    int ModalResult() const { return modalResult_; }
    void SetModalResult(int modalResult) { modalResult_ = modalResult; }
    TNotifyEvent OnClick;

    // The click operation: the form's ModalResult becomes the button's, then OnClick runs with
    // the button as Sender.
    void Click();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    int modalResult_ = 0;
};

} // namespace kestrane::platform
