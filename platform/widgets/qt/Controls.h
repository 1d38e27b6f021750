#pragma once

#include "Application.h"
#include "platform/widgets/Properties.h"

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <string>

namespace kestrane::platform {

// Gives a control's place in the tab order of its window: the controls of a window with a tab
// order take the focus in the order of their numbers.
void SetControlTabOrder(QWidget* control, int order);

// What every control of a window has: its bounds in pixels of the window's client area, its name,
// its place in the tab order, and what a screen reader says of it.
template <typename Widget> class TControl : public Widget {
public:
    explicit TControl(QWidget* parent) : Widget(parent) {}

    void SetBounds(int left, int top, int width, int height) {
        this->setGeometry(left, top, width, height);
    }
    void SetName(const std::string& name) { this->setObjectName(QString::fromStdString(name)); }
    void SetTabOrder(int order) { SetControlTabOrder(this, order); }
    // The name of what the user sees there, and what it is for.
    void SetAccessibleName(const std::string& name) {
        this->setAccessibleName(QString::fromStdString(name));
    }
    void SetAccessibleDescription(const std::string& description) {
        this->setAccessibleDescription(QString::fromStdString(description));
    }
};

// A line of text. It sizes itself to its text, so that a wider font never cuts it off.
class TLabel : public TControl<QLabel> {
public:
    explicit TLabel(QWidget* parent);

    void SetCaption(const std::string& caption);
    void SetBounds(int left, int top, int width, int height);

private:
    void AdjustBounds();
};

class TCheckBox : public TControl<QCheckBox> {
public:
    explicit TCheckBox(QWidget* parent);

    void SetCaption(const std::string& caption);
    // Widened to its text when the font needs more room than the given width.
    void SetBounds(int left, int top, int width, int height);

    TCheckBoxState State() const;
    void SetState(TCheckBoxState state);
    // True exactly when the state is cbChecked; a greyed box reads as unchecked. It may be asked
    // from the thread a command runs on (RunWhilePainting).
    bool Checked() const;
    void SetChecked(bool checked);
};

// A list of entries of which one at most is selected, and the entry with the focus frame is always
// the selected one: a click beside the entries or a Ctrl+click never takes the selection away, and
// coming to the list by keyboard outlines nothing that the first arrow key would then skip.
class TListBox : public TControl<QListWidget> {
public:
    explicit TListBox(QWidget* parent);

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event) const override;
    void focusInEvent(QFocusEvent* event) override;
};

// A push button. A mouse click, Space or Enter while it has the focus run its click operation.
class TButton : public TControl<QPushButton> {
public:
    explicit TButton(QWidget* parent);

    void SetCaption(const std::string& caption);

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
