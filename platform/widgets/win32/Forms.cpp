/*
 * Wraps top-level Win32 windows and the child controls on them, and routes their messages to C++
 * objects. A form's messages pass through FormProc to Handle, which finds the control by its
 * window and hands on notifications and drawing; a control's own messages reach SubclassProc
 * first, then the virtual WndProc, then the system's procedure. A control enters its form's list
 * as its constructor ends and leaves it in its destructor; the form deletes those still listed.
 * Control bounds are kept in units of 96 per inch, and a new font or display scale places every
 * control again through Rescale.
 */
#include "platform/widgets/win32/Forms.h"

#include "platform/Exceptions.h"
#include "platform/widgets/win32/Accessible.h"
#include "platform/widgets/win32/ScreenCursor.h"
#include "platform/widgets/win32/SystemHeaders.h"
#include "platform/widgets/win32/Win32Text.h"

#include <algorithm>

namespace kestrane::platform {

namespace {

constexpr wchar_t FormClass[] = L"KestraneForm";
constexpr DWORD FormStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
// WS_EX_CONTROLPARENT lets the dialog keys move among the child controls; WS_EX_ACCEPTFILES is
// what makes WM_DROPFILES arrive.
constexpr DWORD FormExStyle = WS_EX_CONTROLPARENT | WS_EX_ACCEPTFILES;
constexpr int FirstControlId = 100; // clear of IDOK and IDCANCEL, which the dialog keys send

// Pixels per inch of the display a window is on; the system's own where it cannot tell.
int DpiOf(HWND window) {
    using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
    // Looked up once at run time, because older systems lack the function and a direct import
    // would keep the program from starting there.
    static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32"), "GetDpiForWindow")));
    if (getDpiForWindow != nullptr && window != nullptr) {
        if (const UINT dpi = getDpiForWindow(window); dpi != 0)
            return static_cast<int>(dpi);
    }
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : 96;
}

// Grows a client rectangle to the outer rectangle of a form's window. Left and top become
// negative, so a caller takes the size from the differences. The styles must be those the window
// was created with, or the frame is computed wrongly.
void AdjustOuter(RECT& rect, int dpi) {
    using AdjustFunction = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjustForDpi = reinterpret_cast<AdjustFunction>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32"), "AdjustWindowRectExForDpi")));
    if (adjustForDpi != nullptr)
        adjustForDpi(&rect, FormStyle, FALSE, FormExStyle, static_cast<UINT>(dpi));
    else
        AdjustWindowRectEx(&rect, FormStyle, FALSE, FormExStyle);
}

bool HourGlass() {
    return Screen().HourGlass();
}

} // namespace

// The control.

TControl::TControl(TForm* form, const wchar_t* windowClass, unsigned long style) : form_(form) {
    // The control is not in the list yet, so a form's first one gets 100. Messages are matched to
    // controls by window handle, not by this number.
    const auto id = static_cast<UINT_PTR>(FirstControlId + form->controls_.size());
    handle_ = CreateWindowExW(0, windowClass, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0,
                              form->Handle(), reinterpret_cast<HMENU>(id),
                              GetModuleHandleW(nullptr), nullptr);
    if (handle_ == nullptr)
        throw Exception("Cannot create the window's controls");
    // The object travels as the subclass's reference data and comes back to SubclassProc as self.
    // Removal must name the same procedure and the same id, 1.
    SetWindowSubclass(handle_, reinterpret_cast<SUBCLASSPROC>(&TControl::SubclassProc), 1,
                      reinterpret_cast<DWORD_PTR>(this));
    SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(form->Font()), FALSE);
    // Last, after the step that can throw, so the form never lists a control whose constructor
    // failed.
    form->Adopt(this);
}

TControl::~TControl() {
    // Leaves the list first, so the form no longer passes messages to an object being destroyed.
    form_->Leave(this);
    // The handle is null when the window went before the object. The subclass is taken off before
    // DestroyWindow, so the messages of destruction do not reach this half-destroyed object.
    if (handle_ != nullptr) {
        RemoveWindowSubclass(handle_, reinterpret_cast<SUBCLASSPROC>(&TControl::SubclassProc), 1);
        DestroyWindow(handle_);
    }
}

int TControl::Scale(int pixels) const {
    return form_->Scale(pixels);
}

// Takes unscaled units and keeps them; pixels are worked out anew at each Rescale, so rounding
// does not add up over several changes of scale. Rescale is virtual, which lets a drop-down list
// place itself in its own way.
void TControl::SetBounds(int left, int top, int width, int height) {
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    Rescale();
}

void TControl::PlaceWindow() {
    SetWindowPos(handle_, nullptr, Scale(left_), Scale(top_), Scale(width_), Scale(height_),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

// Runs on new bounds and for each control when the form's font is replaced. The form must already
// hold the new font and scale.
void TControl::Rescale() {
    SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(form_->Font()), FALSE);
    PlaceWindow();
}

void TControl::SetAccessibleName(const std::string& name) {
    accessibleName_ = name;
}

void TControl::SetAccessibleDescription(const std::string& description) {
    accessibleDescription_ = description;
}

// A negative order takes the control out of the tab order. The style bit decides whether Tab stops
// here, the stacking of the windows decides when, so both are updated.
void TControl::SetTabOrder(int order) {
    tabOrder_ = order;
    LONG_PTR style = GetWindowLongPtrW(handle_, GWL_STYLE);
    style = order >= 0 ? (style | WS_TABSTOP) : (style & ~static_cast<LONG_PTR>(WS_TABSTOP));
    SetWindowLongPtrW(handle_, GWL_STYLE, style);
    form_->StackByTabOrder();
}

void TControl::SetFocus() {
    ::SetFocus(handle_);
}

bool TControl::Focused() const {
    return handle_ != nullptr && GetFocus() == handle_;
}

// False means not handled, and the message goes on to the system's procedure. An override that
// returns true must put its answer in the message's result.
bool TControl::WndProc(TMessage& /*message*/) {
    return false;
}

std::intptr_t __stdcall TControl::SubclassProc(HWND window, unsigned message, std::uintptr_t wParam,
                                               std::intptr_t lParam, std::uintptr_t /*id*/,
                                               std::uintptr_t self) {
    auto* control = reinterpret_cast<TControl*>(self);
    switch (message) {
    case WM_SETCURSOR:
        if (HourGlass()) {
            SetCursor(LoadCursorW(nullptr, IDC_WAIT));
            return TRUE;
        }
        break;
    case WM_KEYDOWN:
        // Keys go to the window with the focus, so the form would not see F5 while a control has
        // it. The key is swallowed even when no handler is set.
        if (wParam == VK_F5) {
            TForm* form = control->form_;
            if (form->OnRefresh)
                Dispatch([form] { form->OnRefresh(form); });
            return 0;
        }
        break;
    case WM_GETOBJECT:
        // The object id is a 32-bit value, and the cast drops the upper half of a 64-bit lParam,
        // which need not be sign-extended. Where no named object results, the message takes the
        // ordinary path.
        if (static_cast<LONG>(lParam) == OBJID_CLIENT && !control->accessibleName_.empty()) {
            if (const LRESULT named =
                    NamedAccessible(window, wParam, Wide(control->accessibleName_),
                                    Wide(control->accessibleDescription_)))
                return named;
        }
        break;
    // The last message a window gets, also when it is destroyed from outside this object. Clearing
    // the handle keeps the destructor from destroying the window a second time.
    case WM_NCDESTROY:
        RemoveWindowSubclass(window, reinterpret_cast<SUBCLASSPROC>(&TControl::SubclassProc), 1);
        control->handle_ = nullptr;
        return DefSubclassProc(window, message, wParam, lParam);
    default:
        break;
    }
    TMessage handled{message, wParam, lParam};
    bool done = false;
    Dispatch([&] { done = control->WndProc(handled); });
    if (done)
        return handled.result;
    return DefSubclassProc(window, message, wParam, lParam);
}

// The form.

TForm::TForm() {
    // A window class is registered once per process; the static initializer runs for the first
    // form only.
    static const ATOM registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = reinterpret_cast<WNDPROC>(&TForm::FormProc);
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // The system takes a colour index plus one here, since zero means no brush.
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        windowClass.lpszClassName = FormClass;
        windowClass.hIcon = LoadIconW(GetModuleHandleW(nullptr), L"MAINICON");
        if (windowClass.hIcon == nullptr)
            windowClass.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
        return RegisterClassExW(&windowClass);
    }();
    (void)registered;
    // The object is passed as the creation parameter for FormProc to store. handle_ is set only
    // when this call returns, so messages sent during creation get the system's default handling.
    handle_ = CreateWindowExW(FormExStyle, FormClass, L"", FormStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                              GetModuleHandleW(nullptr), this);
    if (handle_ == nullptr)
        throw Exception("Cannot create the window");
    // The scale must be known before SetFont, which computes the font's height from it.
    dpi_ = DpiOf(handle_);
    SetFont(fontDescription_);
}

TForm::~TForm() {
    // The controls go first, the last made first, while the window they sit on still exists.
    while (!controls_.empty())
        delete controls_.back();
    if (handle_ != nullptr) {
        // With the pointer cleared, FormProc gives the messages of destruction to the system
        // instead of this object.
        SetWindowLongPtrW(handle_, GWLP_USERDATA, 0);
        DestroyWindow(handle_);
    }
    if (font_ != nullptr)
        DeleteObject(font_);
}

int TForm::Scale(int pixels) const {
    // MulDiv rounds to the nearest pixel: at 120 per inch, 10 becomes 12.5 and so 13; at 144, 16
    // becomes 24.
    return MulDiv(pixels, dpi_, 96);
}

void TForm::SetCaption(const std::string& caption) {
    SetWindowTextW(handle_, Wide(caption).c_str());
}

std::string TForm::Caption() const {
    // One more than the length, for the terminating null; the text is then cut to the count really
    // copied.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(handle_)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(handle_, text.data(), static_cast<int>(text.size()))));
    return Narrow(text);
}

// Width and height include a nominal frame and caption. These are taken off, the client area left
// is scaled, and the system's real frame is added, so the room for controls does not depend on how
// thick that frame is. Left and top are used as pixels, unscaled.
void TForm::SetBounds(int left, int top, int width, int height) {
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    RECT outer{0, 0, Scale(std::max(0, width - 2 * FrameWidth)),
               Scale(std::max(0, height - 2 * FrameWidth - CaptionHeight))};
    AdjustOuter(outer, dpi_);
    SetWindowPos(handle_, nullptr, left, top, outer.right - outer.left, outer.bottom - outer.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::SetFont(const TFont& description) {
    fontDescription_ = description;
    // A negative height is the character height, as the system's own fonts take it.
    const int height = description.Height < 0 ? description.Height : -description.Height;
    // Either sign gives the same font: a Height of 11 or -11 becomes -11, and at 144 per inch the
    // system is asked for -17 (16.5 rounded).
    HFONT font =
        CreateFontW(-Scale(-height), 0, 0, 0, description.Bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                    FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                    DEFAULT_QUALITY, VARIABLE_PITCH | FF_SWISS, Wide(description.Name).c_str());
    if (font == nullptr)
        return;
    // The old font is deleted only after every control has been given the new one, since a control
    // does not own its font and would go on drawing with a deleted one. If creation failed, the
    // old font stays in use.
    HFONT old = font_;
    font_ = font;
    for (TControl* control : controls_)
        control->Rescale();
    if (old != nullptr)
        DeleteObject(old);
}

void TForm::ApplyScale() {
    // A copy, so that SetFont does not assign the field from a reference to itself. Rebuilding the
    // font also places every control at the current scale.
    SetFont(TFont(fontDescription_));
}

void TForm::Show() {
    // Centred on the first showing only; later the window reappears where the user left it.
    if (!shown_) {
        shown_ = true;
        if (position_ == TPosition::poScreenCenter) {
            RECT outer{};
            GetWindowRect(handle_, &outer);
            const int width = outer.right - outer.left;
            const int height = outer.bottom - outer.top;
            // Never left of or above the primary display's corner: a window 1200 wide on a display
            // of 1024 would start at -88 and starts at 0.
            const int left = std::max(0, (GetSystemMetrics(SM_CXSCREEN) - width) / 2);
            const int top = std::max(0, (GetSystemMetrics(SM_CYSCREEN) - height) / 2);
            SetWindowPos(handle_, nullptr, left, top, 0, 0,
                         SWP_NOZORDER | SWP_NOSIZE | SWP_NOACTIVATE);
        }
    }
    ShowWindow(handle_, SW_SHOWNORMAL);
    UpdateWindow(handle_);
    SetForegroundWindow(handle_);
    // With no control made the active one, the first in tab order takes the focus.
    HWND focus = GetFocus();
    if (focus == nullptr || !IsChild(handle_, focus)) {
        if (TControl* first = FirstTabStop())
            first->SetFocus();
    }
}

bool TForm::Visible() const {
    return IsWindowVisible(handle_) != FALSE;
}

void TForm::Close() {
    // Sent, not posted, so the form is already hidden when this returns; it takes the same path as
    // the window's close button.
    SendMessageW(handle_, WM_CLOSE, 0, 0);
}

TControl* TForm::FirstTabStop() const {
    TControl* first = nullptr;
    for (TControl* control : controls_) {
        if (control->tabOrder_ < 0 || !IsWindowEnabled(control->handle_))
            continue;
        // Strictly less, so of two controls with equal order the one made first wins. Null comes
        // back when no control is enabled with an order of zero or more.
        if (first == nullptr || control->tabOrder_ < first->tabOrder_)
            first = control;
    }
    return first;
}

void TForm::Adopt(TControl* control) {
    controls_.push_back(control);
}

void TForm::Leave(TControl* control) {
    // The form's destructor relies on this: each deletion shortens the list, which ends its loop.
    std::erase(controls_, control);
}

void TForm::StackByTabOrder() {
    // The dialog keys visit the tab stops in the order of the windows, so the windows are put in
    // tab order.
    std::vector<TControl*> ordered;
    for (TControl* control : controls_)
        if (control->tabOrder_ >= 0)
            ordered.push_back(control);
    // Stable, so controls of equal order keep the order in which they were made.
    std::stable_sort(ordered.begin(), ordered.end(), [](const TControl* a, const TControl* b) {
        return a->tabOrder_ < b->tabOrder_;
    });
    // The first goes to the top and each next one directly behind the one before. Orders 2, 0, 1
    // are stacked as 0, 1, 2, with the controls of negative order left behind them.
    HWND after = HWND_TOP;
    for (TControl* control : ordered) {
        SetWindowPos(control->handle_, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        after = control->handle_;
    }
}

TControl* TForm::ControlOf(HWND window) const {
    for (TControl* control : controls_)
        if (control->handle_ == window)
            return control;
    return nullptr;
}

void TForm::DropFiles(std::uintptr_t dropped) {
    auto* drop = reinterpret_cast<HDROP>(dropped);
    std::vector<std::string> paths;
    // The index 0xFFFFFFFF asks for the number of files instead of a name.
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        std::wstring path(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
        path.resize(DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size())));
        if (!path.empty())
            paths.push_back(Narrow(path));
    }
    // Frees the system's drop data, so the names are copied out before it, and it runs even when
    // nobody handles the drop.
    DragFinish(drop);
    if (paths.empty() || !OnDropFiles)
        return;
    // Followed once the drop is over, so that a box reporting a name that cannot be followed
    // does not hold up the program that the names came from.
    if (Application != nullptr)
        Application->Post([this, paths] { OnDropFiles(paths); });
    else
        Dispatch([&] { OnDropFiles(paths); });
}

// True means the message is dealt with and its result is the answer; false passes it to the
// system's default procedure.
bool TForm::Handle(TMessage& message) {
    switch (message.message) {
    case WM_COMMAND:
        // lParam is the control's window; a command without one, such as from a dialog key with no
        // matching button, is dropped.
        if (message.lParam != 0) {
            if (TControl* control = ControlOf(reinterpret_cast<HWND>(message.lParam))) {
                const unsigned code = HIWORD(message.wParam);
                Dispatch([&] { control->Notify(code); });
            }
        }
        return true;
    case WM_DRAWITEM: {
        const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(message.lParam);
        if (TControl* control = ControlOf(draw->hwndItem)) {
            Dispatch([&] { control->DrawItem(draw); });
            message.result = TRUE;
            return true;
        }
        return false;
    }
    case WM_MEASUREITEM: {
        auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(message.lParam);
        // A list with entries of fixed height asks this while its window is still being created,
        // before its control is in the list, so the form answers for all of them alike.
        measure->itemHeight = static_cast<UINT>(Scale(16));
        message.result = TRUE;
        return true;
    }
    case WM_ACTIVATE:
        if (LOWORD(message.wParam) == WA_INACTIVE) {
            // Remembered when the form loses activation. The window may be destroyed before the
            // form is active again, hence the checks before it gets the focus back.
            HWND focus = GetFocus();
            if (focus != nullptr && IsChild(handle_, focus))
                lastFocus_ = focus;
        } else {
            // The control that had the focus gets it back; the first time, the first tab stop.
            if (lastFocus_ != nullptr && IsWindow(lastFocus_) && IsChild(handle_, lastFocus_))
                ::SetFocus(lastFocus_);
            else if (TControl* first = FirstTabStop())
                first->SetFocus();
        }
        // Not passed on, because the default handling would put the focus on the form itself.
        return true;
    case WM_SETCURSOR:
        if (HourGlass()) {
            SetCursor(LoadCursorW(nullptr, IDC_WAIT));
            message.result = TRUE;
            return true;
        }
        return false;
    case WM_KEYDOWN:
        if (message.wParam == VK_F5) {
            if (OnRefresh)
                Dispatch([this] { OnRefresh(this); });
            return true;
        }
        return false;
    case WM_DROPFILES:
        DropFiles(message.wParam);
        return true;
    case WM_DPICHANGED: {
        // The new scale comes first, as ApplyScale computes the font and every control's place
        // from it. The window then takes the rectangle the system suggests for the new display.
        dpi_ = HIWORD(message.wParam);
        const auto* suggested = reinterpret_cast<const RECT*>(message.lParam);
        ApplyScale();
        SetWindowPos(handle_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return true;
    }
    case WM_CLOSE:
        // The window stays until the application object destroys it; closing only hides it.
        ShowWindow(handle_, SW_HIDE);
        // Only closing the main form ends the message loop.
        if (Application != nullptr && Application->MainForm() == this)
            PostQuitMessage(0);
        return true;
    default:
        return false;
    }
}

std::intptr_t __stdcall TForm::FormProc(HWND window, unsigned message, std::uintptr_t wParam,
                                        std::intptr_t lParam) {
    // Brings the pointer given to CreateWindowExW. The message still goes on to the default
    // procedure, whose answer lets creation continue.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* form = reinterpret_cast<TForm*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Some messages come before the pointer is stored, others before the constructor has the
    // handle; both kinds go to the default procedure.
    if (form != nullptr && form->handle_ == window) {
        TMessage handled{message, wParam, lParam};
        if (form->Handle(handled))
            return handled.result;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace kestrane::platform
