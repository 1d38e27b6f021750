/*
 * Gives labels, check boxes, lists and push buttons their own rules for size, selection and keys
 * on top of the Qt widgets they derive from. A label takes its size from its text again after a
 * new caption or new bounds. A button's clicks and Enter presses both reach Click by way of
 * Dispatch. Tab numbers are kept on the widgets themselves, so the focus chain can be rebuilt
 * without a separate table.
 */
#include "Controls.h"

#include "Forms.h"

#include <QKeyEvent>
#include <algorithm>
#include <map>

namespace kestrane::platform {

namespace {

constexpr const char* TabOrderProperty = "kestraneTabOrder";

} // namespace

// The focus chain is made again from the numbers of all the window's controls, so that the order
// does not depend on the order in which the numbers are given.
void SetControlTabOrder(QWidget* control, int order) {
    control->setProperty(TabOrderProperty, order);
    QWidget* window = control->parentWidget();
    if (window == nullptr)
        return;
    // Sorted by number, with equal numbers kept in the order they are found. Numbers 2, 0 and 1
    // give the links 0 to 1 and 1 to 2; a sibling without a number is not linked.
    std::multimap<int, QWidget*> ordered;
    for (QWidget* sibling : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const QVariant place = sibling->property(TabOrderProperty);
        if (place.isValid())
            ordered.emplace(place.toInt(), sibling);
    }
    QWidget* previous = nullptr;
    for (const auto& [place, sibling] : ordered) {
        if (previous != nullptr)
            QWidget::setTabOrder(previous, sibling);
        previous = sibling;
    }
}

TLabel::TLabel(QWidget* parent) : TControl(parent) {}

void TLabel::SetCaption(const std::string& caption) {
    setText(QString::fromStdString(caption));
    AdjustBounds();
}

void TLabel::SetBounds(int left, int top, int width, int height) {
    setGeometry(left, top, width, height);
    AdjustBounds();
}

// The width and height given to SetBounds do not last: the size hint replaces both, and the
// position stays.
void TLabel::AdjustBounds() {
    const QSize text = sizeHint();
    resize(text.width(), text.height());
}

TCheckBox::TCheckBox(QWidget* parent) : TControl(parent) {}

void TCheckBox::SetCaption(const std::string& caption) {
    setText(QString::fromStdString(caption));
}

void TCheckBox::SetBounds(int left, int top, int width, int height) {
    // The hint is measured now, so a caption set later does not widen the box. With a hint of 90,
    // a width of 60 becomes 90 and 120 stays.
    setGeometry(left, top, std::max(width, sizeHint().width()), height);
}

TCheckBoxState TCheckBox::State() const {
    switch (checkState()) {
    case Qt::Checked:
        return TCheckBoxState::cbChecked;
    case Qt::PartiallyChecked:
        return TCheckBoxState::cbGrayed;
    case Qt::Unchecked:
        break;
    }
    return TCheckBoxState::cbUnchecked;
}

void TCheckBox::SetState(TCheckBoxState state) {
    // Setting another state later does not turn this off, so the user's clicks can still reach
    // grey.
    if (state == TCheckBoxState::cbGrayed)
        setTristate(true);
    setCheckState(state == TCheckBoxState::cbChecked  ? Qt::Checked
                  : state == TCheckBoxState::cbGrayed ? Qt::PartiallyChecked
                                                      : Qt::Unchecked);
}

bool TCheckBox::Checked() const {
    bool checked = false;
    OnWindowThread([&] { checked = State() == TCheckBoxState::cbChecked; });
    return checked;
}

void TCheckBox::SetChecked(bool checked) {
    SetState(checked ? TCheckBoxState::cbChecked : TCheckBoxState::cbUnchecked);
}

TListBox::TListBox(QWidget* parent) : TControl(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
}

QItemSelectionModel::SelectionFlags TListBox::selectionCommand(const QModelIndex& index,
                                                               const QEvent* /*event*/) const {
    // The event is ignored, so Ctrl cannot toggle an entry off.
    if (!index.isValid())
        return QItemSelectionModel::NoUpdate;
    return QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows;
}

void TListBox::focusInEvent(QFocusEvent* event) {
    // Read before the base call, which may itself make an entry current.
    const bool hadCurrent = currentIndex().isValid();
    QListWidget::focusInEvent(event);
    // The toolkit outlines the first entry without selecting it; with nothing outlined, the first
    // Down or Up selects the first entry instead of the second.
    if (!hadCurrent && currentIndex().isValid() && !selectionModel()->isSelected(currentIndex()))
        selectionModel()->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
}

TButton::TButton(QWidget* parent) : TControl(parent) {
    // Outside a dialog no button is pressed by an Enter typed into another control.
    setAutoDefault(false);
    setDefault(false);
    connect(this, &QPushButton::clicked, this, [this] { Dispatch([this] { Click(); }); });
}

void TButton::SetCaption(const std::string& caption) {
    setText(QString::fromStdString(caption));
}

void TButton::Click() {
    // Set before OnClick, so the handler can still change it. A button whose result is 0 writes
    // that 0 too.
    if (auto* form = dynamic_cast<TForm*>(window()))
        form->SetModalResult(modalResult_);
    if (OnClick)
        OnClick(this);
}

void TButton::keyPressEvent(QKeyEvent* event) {
    // Enter on the keypad carries KeypadModifier, which is masked out; Shift+Enter goes to the
    // base class.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        event->accept();
        Dispatch([this] { Click(); });
        return;
    }
    QPushButton::keyPressEvent(event);
}

} // namespace kestrane::platform
