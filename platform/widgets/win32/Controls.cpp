/*
 * Wraps the system's STATIC, BUTTON and LISTBOX windows as controls. The window itself holds the
 * captions, check state and entries, so getters ask it by message and nothing is cached that could
 * fall out of step. Text crosses the boundary as UTF-8 on the program's side and UTF-16 on the
 * system's. Labels and check boxes measure their text in the current font after each caption
 * change or rescale and widen when it does not fit. The WndProc overrides step in ahead of the
 * system's handling: true means the message is done with, false lets it go on.
 */
#include "platform/widgets/win32/Controls.h"

#include "platform/widgets/win32/SystemHeaders.h"
#include "platform/widgets/win32/Win32Text.h"

#include <algorithm>

namespace kestrane::platform {

namespace {

// The length leaves out the terminator, hence the extra unit, and may be larger than the real
// text, hence the second resize to the count copied. "Open" gives a buffer of 5 and a result of 4;
// a window without text gives an empty string.
std::wstring WindowText(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The size of a text in a control's font, in pixels of the display.
SIZE TextSize(HWND window, const std::wstring& text) {
    SIZE size{};
    HDC context = GetDC(window);
    // A fresh device context carries the system's default font, so the control's own must be
    // selected or the measurement would be of another font. The old one goes back before the
    // context is released.
    HGDIOBJ old =
        SelectObject(context, reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0)));
    GetTextExtentPoint32W(context, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(context, old);
    ReleaseDC(window, context);
    return size;
}

} // namespace

// The label.

TLabel::TLabel(TForm* form) : TControl(form, L"STATIC", SS_LEFT | SS_NOPREFIX) {}

void TLabel::SetCaption(const std::string& caption) {
    SetWindowTextW(Handle(), Wide(caption).c_str());
    Rescale();
}

std::string TLabel::Caption() const {
    return Narrow(WindowText(Handle()));
}

// The window only grows beyond its scaled size, each direction on its own. With a scaled size of
// 80 by 20 and a text of 95 by 16 pixels, it becomes 95 by 20.
void TLabel::Rescale() {
    TControl::Rescale();
    const SIZE text = TextSize(Handle(), WindowText(Handle()));
    if (text.cx > Scale(Width()) || text.cy > Scale(Height()))
        SetWindowPos(Handle(), nullptr, 0, 0, std::max<LONG>(text.cx, Scale(Width())),
                     std::max<LONG>(text.cy, Scale(Height())),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The check box.

TCheckBox::TCheckBox(TForm* form) : TControl(form, L"BUTTON", BS_AUTOCHECKBOX) {}

void TCheckBox::SetCaption(const std::string& caption) {
    SetWindowTextW(Handle(), Wide(caption).c_str());
    Rescale();
}

std::string TCheckBox::Caption() const {
    return Narrow(WindowText(Handle()));
}

// Only the width is adjusted. A text of 90 pixels, a check mark of 15 and a gap of 6 need 111, so
// a box scaled to 100 is widened to 111 and one of 120 stays as it is.
void TCheckBox::Rescale() {
    TControl::Rescale();
    // The box itself, the gap the system leaves after it, then the text.
    const int needed =
        TextSize(Handle(), WindowText(Handle())).cx + GetSystemMetrics(SM_CXMENUCHECK) + Scale(6);
    if (needed > Scale(Width()))
        SetWindowPos(Handle(), nullptr, 0, 0, needed, Scale(Height()),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

TCheckBoxState TCheckBox::State() const {
    switch (SendMessageW(Handle(), BM_GETCHECK, 0, 0)) {
    case BST_CHECKED:
        return TCheckBoxState::cbChecked;
    case BST_INDETERMINATE:
        return TCheckBoxState::cbGrayed;
    default:
        return TCheckBoxState::cbUnchecked;
    }
}

void TCheckBox::SetState(TCheckBoxState state) {
    if (state == TCheckBoxState::cbGrayed) {
        // Only a three-state button takes BST_INDETERMINATE, so the style changes before the state
        // is sent. The button type is a number within BS_TYPEMASK, not a set of flags, so the old
        // type must be cleared first. The three-state style stays on afterwards, and the user's
        // clicks then pass through grey too.
        const LONG_PTR style = GetWindowLongPtrW(Handle(), GWL_STYLE) & ~LONG_PTR{BS_TYPEMASK};
        SetWindowLongPtrW(Handle(), GWL_STYLE, style | BS_AUTO3STATE);
    }
    SendMessageW(Handle(), BM_SETCHECK,
                 state == TCheckBoxState::cbChecked  ? BST_CHECKED
                 : state == TCheckBoxState::cbGrayed ? BST_INDETERMINATE
                                                     : BST_UNCHECKED,
                 0);
}

void TCheckBox::SetChecked(bool checked) {
    SetState(checked ? TCheckBoxState::cbChecked : TCheckBoxState::cbUnchecked);
}

// The button.

TButton::TButton(TForm* form) : TControl(form, L"BUTTON", BS_PUSHBUTTON) {}

void TButton::SetCaption(const std::string& caption) {
    SetWindowTextW(Handle(), Wide(caption).c_str());
}

std::string TButton::Caption() const {
    return Narrow(WindowText(Handle()));
}

void TButton::Click() {
    // Set before the handler runs, so that OnClick can still replace the form's result with
    // another.
    Form()->SetModalResult(modalResult_);
    if (OnClick)
        OnClick(this);
}

// The system turns a mouse click and the Space key into BN_CLICKED. Enter does not come this way;
// WndProc calls Click for it.
void TButton::Notify(unsigned code) {
    if (code == BN_CLICKED)
        Click();
}

bool TButton::WndProc(TMessage& message) {
    switch (message.message) {
    case WM_GETDLGCODE: {
        // Enter comes to the focused button itself instead of going to the window as the
        // dialog keys would send it.
        const auto* key = reinterpret_cast<const MSG*>(message.lParam);
        // The lParam is null when the dialog code asks in general rather than about one message;
        // the system's own answer then stands, as it does for keys other than Enter.
        if (key != nullptr && key->message == WM_KEYDOWN && key->wParam == VK_RETURN) {
            message.result = DLGC_WANTMESSAGE | DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
            return true;
        }
        return false;
    }
    case WM_KEYDOWN:
        if (message.wParam == VK_RETURN) {
            Click();
            return true;
        }
        return false;
    case WM_CHAR:
        // The Enter typed is done with; the system would only beep.
        return message.wParam == L'\r';
    default:
        return false;
    }
}

// The list box.

TListBox::TListBox(TForm* form, unsigned long style)
    : TControl(form, L"LISTBOX",
               LBS_NOTIFY | LBS_HASSTRINGS | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER |
                   style) {
    SetWindowLongPtrW(Handle(), GWL_EXSTYLE,
                      GetWindowLongPtrW(Handle(), GWL_EXSTYLE) | WS_EX_CLIENTEDGE);
}

int TListBox::Count() const {
    return static_cast<int>(SendMessageW(Handle(), LB_GETCOUNT, 0, 0));
}

// LB_ERR is -1, so a list with nothing selected gives -1.
int TListBox::ItemIndex() const {
    return static_cast<int>(SendMessageW(Handle(), LB_GETCURSEL, 0, 0));
}

// An index of -1 clears the selection and leaves the focus frame where it was; otherwise the frame
// moves with the selection. The system sends no LBN_SELCHANGE for a selection made by message, so
// code that relies on that notice must send it itself.
void TListBox::SetItemIndex(int index) {
    SendMessageW(Handle(), LB_SETCURSEL, static_cast<WPARAM>(index), 0);
    if (index >= 0)
        SendMessageW(Handle(), LB_SETCARETINDEX, static_cast<WPARAM>(index), FALSE);
}

// An index outside the list gives an empty string. The length leaves out the terminator that
// LB_GETTEXT also writes, so the buffer is one unit longer and is cut back to the count copied.
std::wstring TListBox::WideItem(int index) const {
    const LRESULT length = SendMessageW(Handle(), LB_GETTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length == LB_ERR)
        return {};
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const LRESULT got = SendMessageW(Handle(), LB_GETTEXT, static_cast<WPARAM>(index),
                                     reinterpret_cast<LPARAM>(text.data()));
    text.resize(got == LB_ERR ? 0 : static_cast<std::size_t>(got));
    return text;
}

std::string TListBox::Item(int index) const {
    return Narrow(WideItem(index));
}

std::vector<std::string> TListBox::Items() const {
    std::vector<std::string> items;
    for (int i = 0; i < Count(); ++i)
        items.push_back(Item(i));
    return items;
}

void TListBox::SetItemHeight(int height) {
    // Kept unscaled, so that Rescale can work out the pixels afresh from it instead of scaling an
    // already scaled value.
    itemHeight_ = height;
    SendMessageW(Handle(), LB_SETITEMHEIGHT, 0, Scale(height));
    InvalidateRect(Handle(), nullptr, TRUE);
}

void TListBox::Rescale() {
    TControl::Rescale();
    SendMessageW(Handle(), LB_SETITEMHEIGHT, 0, Scale(itemHeight_));
}

// The scroll position is read first because emptying the list loses it, and drawing is off
// meanwhile so that the list does not flicker. The selection is lost too and is not restored here;
// a caller that wants it must set it again.
void TListBox::Fill(const std::vector<std::wstring>& texts, bool keepScroll) {
    const LRESULT top = SendMessageW(Handle(), LB_GETTOPINDEX, 0, 0);
    SendMessageW(Handle(), WM_SETREDRAW, FALSE, 0);
    SendMessageW(Handle(), LB_RESETCONTENT, 0, 0);
    for (const std::wstring& text : texts)
        SendMessageW(Handle(), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    if (keepScroll && top != LB_ERR)
        SendMessageW(Handle(), LB_SETTOPINDEX, static_cast<WPARAM>(top), 0);
    SendMessageW(Handle(), WM_SETREDRAW, TRUE, 0);
    InvalidateRect(Handle(), nullptr, TRUE);
    // The old index would point at whatever entry now has that place; -1 makes the next mouse move
    // look it up again.
    tipIndex_ = -1;
}

// The low word of the answer names the nearest entry even when the point is on none; the high word
// tells the two apart. An answer of 0x00010004 means entry 4 is nearest but not hit, so the point
// is blank. The count is tested as well because an empty list has no entry to hit.
bool TListBox::Blank(std::intptr_t lParam) const {
    const LRESULT hit = SendMessageW(Handle(), LB_ITEMFROMPOINT, 0, lParam);
    return Count() == 0 || HIWORD(hit) != 0;
}

// Made once, on the first mouse move. If creation fails, tip_ stays null and the next move tries
// again.
void TListBox::EnsureTip() {
    if (tip_ != nullptr)
        return;
    tip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                           WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, Handle(), nullptr,
                           GetModuleHandleW(nullptr), nullptr);
    if (tip_ == nullptr)
        return;
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    // TTF_SUBCLASS lets the tooltip watch the list's mouse messages by itself. With the callback
    // text below, it asks the list for the words each time through WM_NOTIFY, so they can differ
    // from entry to entry.
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = Handle();
    tool.uId = reinterpret_cast<UINT_PTR>(Handle());
    tool.lpszText = LPSTR_TEXTCALLBACKW;
    SendMessageW(tip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

int TListBox::TextStart(int /*index*/) const {
    return Scale(2);
}

std::wstring TListBox::TipText() const {
    // tipIndex_ is -1 when the pointer is beside the entries, and the upper test covers a list
    // that has become shorter since the last mouse move.
    if (tipIndex_ < 0 || tipIndex_ >= Count())
        return {};
    const std::wstring text = WideItem(tipIndex_);
    RECT client{};
    GetClientRect(Handle(), &client);
    // With a client width of 200, a text start of 2 and a margin of 2, the room is 196: a name 210
    // pixels wide is returned, one of exactly 196 is not. TextStart is virtual, so a list that
    // draws its text further in gets less room here.
    const SIZE size = TextSize(Handle(), text);
    // The entry's margin on the right, as the list draws it.
    const int room = client.right - client.left - TextStart(tipIndex_) - Scale(2);
    return size.cx > room ? text : std::wstring();
}

bool TListBox::WndProc(TMessage& message) {
    switch (message.message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        // Beside the entries a click only takes the focus; the selection stays, and a double
        // click there opens or optimizes nothing (the entry selected is not the one pointed at).
        if (Blank(message.lParam)) {
            ::SetFocus(Handle());
            return true;
        }
        if (message.message == WM_LBUTTONDBLCLK) {
            // The system's handling runs first, so the entry is already selected when
            // DoubleClicked asks for it. Returning true then keeps the message from being handled
            // twice.
            message.result =
                DefSubclassProc(Handle(), message.message, message.wParam, message.lParam);
            DoubleClicked();
            return true;
        }
        return false;
    case WM_GETDLGCODE: {
        const auto* key = reinterpret_cast<const MSG*>(message.lParam);
        if (key != nullptr && key->message == WM_KEYDOWN && key->wParam == VK_RETURN) {
            // The list's own answer is kept and only extended, so that it goes on receiving the
            // arrow keys and characters it asks for.
            message.result = DLGC_WANTMESSAGE | DefSubclassProc(Handle(), message.message,
                                                                message.wParam, message.lParam);
            return true;
        }
        return false;
    }
    case WM_KEYDOWN:
        switch (message.wParam) {
        case VK_RETURN:
            EnterPressed();
            return true;
        case VK_DOWN:
        case VK_UP:
        case VK_NEXT:
        case VK_PRIOR:
            // The system moves on from the entry with the focus frame even when it is not
            // selected; with nothing selected, the first key selects the first entry.
            if (ItemIndex() < 0 && Count() > 0) {
                SetItemIndex(0);
                // The parent is told by hand, since SetItemIndex causes no notice. Returning true
                // uses up the key; passed on, it could move the selection away from entry 0 at
                // once.
                SendMessageW(GetParent(Handle()), WM_COMMAND,
                             MAKEWPARAM(GetDlgCtrlID(Handle()), LBN_SELCHANGE),
                             reinterpret_cast<LPARAM>(Handle()));
                return true;
            }
            return false;
        default:
            return false;
        }
    case WM_CHAR:
        return message.wParam == L'\r';
    case WM_MOUSEMOVE: {
        EnsureTip();
        const LRESULT hit = SendMessageW(Handle(), LB_ITEMFROMPOINT, 0, message.lParam);
        const int index = HIWORD(hit) != 0 ? -1 : static_cast<int>(LOWORD(hit));
        if (index != tipIndex_) {
            tipIndex_ = index;
            // The tip on display belongs to the entry just left. Hiding it makes the tooltip ask
            // for its text again when it next appears.
            if (tip_ != nullptr)
                SendMessageW(tip_, TTM_POP, 0, 0);
        }
        return false;
    }
    case WM_NOTIFY: {
        auto* header = reinterpret_cast<NMHDR*>(message.lParam);
        if (header->code == TTN_GETDISPINFOW) {
            auto* info = reinterpret_cast<NMTTDISPINFOW*>(message.lParam);
            // The tooltip reads the text through this pointer after the handler has returned, so a
            // local string would be gone by then. It stays valid until the next request on the
            // same thread. An empty text means that no tip appears.
            static thread_local std::wstring shown;
            shown = TipText();
            info->lpszText = shown.data();
            info->hinst = nullptr;
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}

} // namespace kestrane::platform
