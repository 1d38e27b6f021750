#pragma once

// The simple controls on Win32: a line of text, a check box, a push button, and the list box
// that the file lists are made of.

#include "platform/widgets/win32/Forms.h"

#include <string>
#include <vector>

namespace kestrane::platform {

// A line of text (STATIC). It grows to its text, so that a wider font never cuts it off.
// An "&" in it is shown as it stands.
class TLabel : public TControl {
public:
    explicit TLabel(TForm* form);

    void SetCaption(const std::string& caption);
    std::string Caption() const;

protected:
    void Rescale() override;
};

// A check box that the user ticks and unticks (BS_AUTOCHECKBOX).
class TCheckBox : public TControl {
public:
    explicit TCheckBox(TForm* form);

    void SetCaption(const std::string& caption);
    std::string Caption() const;

    TCheckBoxState State() const;
    void SetState(TCheckBoxState state);
    // True exactly when the state is cbChecked; a greyed box reads as unchecked.
    bool Checked() const { return State() == TCheckBoxState::cbChecked; }
    void SetChecked(bool checked);

protected:
    // Widened to its text when the font needs more room than the given width.
    void Rescale() override;
};

// A push button. A mouse click, Space or Enter while it has the focus run its click operation;
// Enter while another control has the focus does not.
class TButton : public TControl {
public:
    explicit TButton(TForm* form);

    void SetCaption(const std::string& caption);
    std::string Caption() const;

    int ModalResult() const { return modalResult_; }
    void SetModalResult(int modalResult) { modalResult_ = modalResult; }
    TNotifyEvent OnClick;

    // The click operation: the form's ModalResult becomes the button's, then OnClick runs with
    // the button as Sender.
    void Click();

protected:
    bool WndProc(TMessage& message) override;
    void Notify(unsigned code) override;

private:
    int modalResult_ = 0;
};

// A list of entries of which one at most is selected, and the entry with the focus frame is
// always the selected one: a click beside the entries never takes the selection away, and the
// first arrow key on a list with nothing selected selects the first entry. A name cut short by
// the list's width shows whole in a tooltip.
class TListBox : public TControl {
public:
    int Count() const;
    int ItemIndex() const;
    void SetItemIndex(int index);
    std::string Item(int index) const;
    std::vector<std::string> Items() const;

    // In pixels at 96 pixels per inch.
    void SetItemHeight(int height);

    // The text the tooltip shows for the entry last under the pointer: the whole name when the
    // list cuts it short, nothing otherwise.
    std::wstring TipText() const;

protected:
    TListBox(TForm* form, unsigned long style);

    bool WndProc(TMessage& message) override;
    void Rescale() override;
    // Double click on an entry, after the system selected it.
    virtual void DoubleClicked() {}
    // Enter while the list has the focus.
    virtual void EnterPressed() {}
    // Where an entry's text begins, in pixels of the display.
    virtual int TextStart(int /*index*/) const;

    // Fills the list with these texts, keeping the first visible entry where it can.
    void Fill(const std::vector<std::wstring>& texts, bool keepScroll);
    std::wstring WideItem(int index) const;

private:
    bool Blank(std::intptr_t lParam) const;
    void EnsureTip();

    int itemHeight_ = 16;
    int tipIndex_ = -1;
    HWND tip_ = nullptr;
};

} // namespace kestrane::platform
