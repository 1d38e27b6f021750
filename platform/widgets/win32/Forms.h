#pragma once

// A top-level window and the base of the controls on it, on Win32. The layout is given in pixels
// at 96 pixels per inch; every size is scaled to the window's display.

#include "platform/widgets/Properties.h"
#include "platform/widgets/win32/Application.h"

#include <cstdint>
#include <string>
#include <vector>

struct HFONT__;
typedef HFONT__* HFONT;

namespace kestrane::platform {

class TForm;

// What the window procedures pass on to a control: the message, its parameters and the result
// to give back when the control has handled it.
struct TMessage {
    unsigned message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
    std::intptr_t result = 0;
};

// A system control on a form. The form owns it and destroys it with itself.
class TControl : public TObject {
public:
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;
    ~TControl() override;

    HWND Handle() const { return handle_; }
    TForm* Form() const { return form_; }

    // In pixels of the form's client area at 96 pixels per inch.
    void SetBounds(int left, int top, int width, int height);
    int Left() const { return left_; }
    int Top() const { return top_; }
    int Width() const { return width_; }
    int Height() const { return height_; }

    const std::string& Name() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }

    // What a screen reader says of the control.
    const std::string& AccessibleName() const { return accessibleName_; }
    const std::string& AccessibleDescription() const { return accessibleDescription_; }
    void SetAccessibleName(const std::string& name);
    void SetAccessibleDescription(const std::string& description);

    // Controls with a tab order are tab stops, visited in that order; the others are not.
    int TabOrder() const { return tabOrder_; }
    void SetTabOrder(int order);

    void SetFocus();
    bool Focused() const;

protected:
    TControl(TForm* form, const wchar_t* windowClass, unsigned long style);

    // The control's own handling of a message sent to it; false passes it on to the system's.
    virtual bool WndProc(TMessage& message);
    // A notification that the control sent to its form (WM_COMMAND's code).
    virtual void Notify(unsigned /*code*/) {}
    // Owner-drawn controls: the system's DRAWITEMSTRUCT.
    virtual void DrawItem(const void* /*drawItem*/) {}
    // The form's scale or font changed.
    virtual void Rescale();

    int Scale(int pixels) const;

private:
    friend class TForm;
    static std::intptr_t __stdcall SubclassProc(HWND window, unsigned message,
                                                std::uintptr_t wParam, std::intptr_t lParam,
                                                std::uintptr_t id, std::uintptr_t self);
    void PlaceWindow();

    TForm* form_;
    HWND handle_ = nullptr;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    int tabOrder_ = -1;
    std::string name_;
    std::string accessibleName_;
    std::string accessibleDescription_;
};

// A top-level window. Its bounds are the outer size, frame and caption bar included; its
// controls are placed in pixels from the top-left corner of the client area.
class TForm : public TObject {
public:
    TForm();
    TForm(const TForm&) = delete;
    TForm& operator=(const TForm&) = delete;
    ~TForm() override;

    HWND Handle() const { return handle_; }

    void SetCaption(const std::string& caption);
    std::string Caption() const;
    // The outer size is the one a frame of the design's thickness would give: the client area
    // keeps the room the layout needs, whatever frame the system draws.
    void SetBounds(int left, int top, int width, int height);
    void SetPosition(TPosition position) { position_ = position; }

    const std::string& Name() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }

    // The window's font, which the controls take; its height is in pixels at 96 pixels per inch.
    void SetFont(const TFont& font);
    HFONT Font() const { return font_; }

    int ModalResult() const { return modalResult_; }
    void SetModalResult(int modalResult) { modalResult_ = modalResult; }

    // Pixels per inch of the display the window is on.
    int PixelsPerInch() const { return dpi_; }
    int Scale(int pixels) const;

    // Shows the window; the first time it is placed as its position says.
    void Show();
    bool Visible() const;
    // Closes the window as the user does; closing the main window ends the message loop.
    void Close();

    const std::vector<TControl*>& Controls() const { return controls_; }
    // The first control in tab order that can take the focus.
    TControl* FirstTabStop() const;

    // Paths dropped on the window, as UTF-8, in their order.
    std::function<void(const std::vector<std::string>& paths)> OnDropFiles;
    // F5 pressed anywhere in the window.
    TNotifyEvent OnRefresh;

    // The frame that the outer size allows for: a sizeable border on each side and a caption
    // bar above the client area.
    static constexpr int FrameWidth = 4;
    static constexpr int CaptionHeight = 19;

private:
    friend class TControl;
    static std::intptr_t __stdcall FormProc(HWND window, unsigned message, std::uintptr_t wParam,
                                            std::intptr_t lParam);
    bool Handle(TMessage& message);
    void Adopt(TControl* control);
    void Leave(TControl* control);
    void ApplyScale();
    void StackByTabOrder();
    void DropFiles(std::uintptr_t drop);
    TControl* ControlOf(HWND window) const;

    HWND handle_ = nullptr;
    HWND lastFocus_ = nullptr;
    HFONT font_ = nullptr;
    TFont fontDescription_{"MS Sans Serif", -11, false};
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    int dpi_ = 96;
    TPosition position_ = TPosition::poDesigned;
    int modalResult_ = 0;
    bool shown_ = false;
    std::string name_;
    std::vector<TControl*> controls_;
};

} // namespace kestrane::platform
