/*
 * Runs a Win32 program's message loop and takes the errors that escape its event handlers. The
 * constructor makes a message-only window and publishes the object through the global Application
 * pointer; forms are added after that, and the first one is the main window. Run waits in Pump for
 * directory changes and window messages together, and ProcessMessages drains both without waiting.
 * Posted work travels as a heap pointer in a message to the hidden window, whose procedure runs it
 * through Dispatch. Dispatch hands whatever is thrown to HandleException, so no C++ exception
 * unwinds through a system callback.
 */
#include "platform/widgets/win32/Application.h"

#include "platform/CommandLine.h"
#include "platform/Exceptions.h"
#include "platform/widgets/win32/DirectoryWatch.h"
#include "platform/widgets/win32/Forms.h"
#include "platform/widgets/win32/SystemHeaders.h"
#include "platform/widgets/win32/Win32Text.h"

namespace kestrane::platform {

// Set at the end of the constructor and cleared at the end of the destructor; Dispatch tests it
// for null to choose between the message box and the debugger output.
TApplication* Application = nullptr;

namespace {

constexpr wchar_t MessengerClass[] = L"KestraneMessenger";
// The lParam of this message is an owning pointer to a heap-allocated std::function, so whoever
// takes the message off the queue must delete it.
constexpr UINT WM_RUNPOSTED = WM_APP + 1;

LRESULT CALLBACK MessengerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_RUNPOSTED) {
        // Ownership is taken before the work runs, so the function object is freed on leaving this
        // block.
        const std::unique_ptr<std::function<void()>> work(
            reinterpret_cast<std::function<void()>*>(lParam));
        Dispatch(*work);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// The class is registered once per process by the static initializer, since a second registration
// under the same name would fail. HWND_MESSAGE makes a window that is never visible and gets no
// broadcasts. The result is null when creation fails.
HWND MakeMessenger() {
    static const ATOM registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = MessengerProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = MessengerClass;
        return RegisterClassExW(&windowClass);
    }();
    (void)registered;
    return CreateWindowExW(0, MessengerClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// A standard handle, or the console of the process that started this one when there is none.
HANDLE StandardHandle(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        return handle;
    // Tried once and remembered: a process can be attached to one console only, so a second call
    // for the other stream would fail although the first had worked.
    static const bool attached = AttachConsole(ATTACH_PARENT_PROCESS) != FALSE;
    if (!attached)
        return nullptr;
    // Read access is asked for as well because GetConsoleMode, by which WriteAll recognises a
    // console, needs it.
    handle = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    // Stored so that the next call for the same stream returns at the first test instead of
    // opening the console again.
    SetStdHandle(which, handle);
    return handle;
}

// A console takes UTF-16, whatever its code page; a file or a pipe gets the UTF-8 bytes.
bool WriteAll(HANDLE handle, const std::string& text) {
    if (handle == nullptr)
        return false;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide = Wide(text);
        // One call may take only part of the text, so the loop goes on from what was written. A
        // call that succeeds with nothing written counts as a failure, or the loop would never
        // end. Empty text succeeds without a call.
        for (std::size_t done = 0; done < wide.size();) {
            DWORD written = 0;
            if (!WriteConsoleW(handle, wide.data() + done, static_cast<DWORD>(wide.size() - done),
                               &written, nullptr) ||
                written == 0)
                return false;
            done += written;
        }
        return true;
    }
    for (std::size_t done = 0; done < text.size();) {
        DWORD written = 0;
        if (!WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                       nullptr) ||
            written == 0)
            return false;
        done += written;
    }
    return true;
}

void ShowReport(HWND owner, const std::wstring& caption, const std::string& text, UINT modality) {
    MessageBoxW(owner, Wide(text).c_str(), caption.c_str(), MB_OK | MB_ICONSTOP | modality);
}

} // namespace

std::vector<std::string> CommandLineArguments(const std::wstring& commandLine) {
    std::vector<std::string> arguments;
    for (const std::u16string& word :
         CommandLineWords(std::u16string(commandLine.begin(), commandLine.end())))
        arguments.push_back(NarrowText(word));
    return arguments;
}

std::u16string ReportCaption(const std::string& title) {
    std::u16string caption = WidenText(title);
    // The limit counts UTF-16 units. For a title of 70 units the cut falls at 63; if unit 62, the
    // last one kept, is a high surrogate, the cut moves to 62 and the whole pair is dropped.
    if (caption.size() > 63) {
        std::size_t cut = 63;
        // The second half of a pair goes with the first.
        if (caption[cut - 1] >= 0xD800 && caption[cut - 1] <= 0xDBFF)
            --cut;
        caption.resize(cut);
    }
    return caption;
}

TApplication::TApplication(int& /*argc*/, char** /*argv*/)
    : arguments_(CommandLineArguments(GetCommandLineW())) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    // A drive with no disc in it answers with an error, not with a box asking for one.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS);
    messenger_ = MakeMessenger();
    Application = this;
}

TApplication::~TApplication() {
    // The forms go first, while the messenger still exists, so that work posted during their
    // destruction is still found and freed by the loop below.
    forms_.clear();
    if (messenger_ != nullptr) {
        // Work posted and never run is freed with the window that would have run it.
        MSG message;
        while (PeekMessageW(&message, messenger_, WM_RUNPOSTED, WM_RUNPOSTED, PM_REMOVE))
            delete reinterpret_cast<std::function<void()>*>(message.lParam);
        DestroyWindow(messenger_);
    }
    Application = nullptr;
}

void TApplication::AddForm(std::unique_ptr<TForm> form) {
    // The raw pointer stays valid when forms_ grows, because the vector moves the unique_ptrs and
    // not the forms.
    if (mainForm_ == nullptr)
        mainForm_ = form.get();
    forms_.push_back(std::move(form));
}

// The queue owns the function once PostMessageW succeeds; until then the unique_ptr does, so a
// refused post frees the work without running it. Going through a window rather than the bare
// thread queue lets the work run inside a system modal loop too, such as that of a message box.
void TApplication::Post(std::function<void()> work) {
    auto posted = std::make_unique<std::function<void()>>(std::move(work));
    if (PostMessageW(messenger_, WM_RUNPOSTED, 0, reinterpret_cast<LPARAM>(posted.get())))
        posted.release();
}

bool TApplication::Pump(bool wait) {
    const std::vector<void*> handles = TDirectoryWatch::Handles();
    const DWORD count = static_cast<DWORD>(handles.size());
    // MWMO_INPUTAVAILABLE makes the wait return for input that was already seen but not removed,
    // as the PM_NOREMOVE peek in ProcessMessages leaves it.
    const DWORD woken =
        MsgWaitForMultipleObjectsEx(count, reinterpret_cast<const HANDLE*>(handles.data()),
                                    wait ? INFINITE : 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    // The result is an index: with two watches, 0 and 1 mean a directory change and 2 means
    // messages. One change is handled per call, and the handles are collected anew next time
    // because OnChange may open or close watches.
    if (woken < WAIT_OBJECT_0 + count) {
        TDirectoryWatch::Signalled(handles[woken - WAIT_OBJECT_0]);
        return true;
    }
    // Without waiting, this is the timeout and the caller may go on. With an endless wait it can
    // only be a failure, and false then ends Run rather than letting it spin.
    if (woken != WAIT_OBJECT_0 + count)
        return !wait;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // Left for the loop that runs, when this is a nested one.
            if (!wait)
                PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        // Tab and Shift+Tab move the focus between the controls of the window.
        HWND top = GetAncestor(message.hwnd, GA_ROOT);
        // IsDialogMessageW translates and dispatches the message itself when it returns true, so
        // handling it again below would deliver it twice. Only messages under the main window go
        // this way.
        if (top != nullptr && mainForm_ != nullptr && top == mainForm_->Handle() &&
            IsDialogMessageW(top, &message))
            continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}

void TApplication::Run() {
    if (mainForm_ == nullptr)
        return;
    mainForm_->Show();
    while (Pump(true)) {
    }
}

void TApplication::ProcessMessages() {
    for (;;) {
        MSG peek;
        const std::vector<void*> handles = TDirectoryWatch::Handles();
        // The empty case is tested first because WaitForMultipleObjects rejects a count of zero. A
        // timeout or a failure gives a value above the range of the handles and so counts as no
        // change.
        const bool changed = !handles.empty() &&
                             WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                                    reinterpret_cast<const HANDLE*>(handles.data()),
                                                    FALSE, 0) < WAIT_OBJECT_0 + handles.size();
        if (!changed && !PeekMessageW(&peek, nullptr, 0, 0, PM_NOREMOVE))
            return;
        if (!Pump(false))
            return;
    }
}

void TApplication::HandleException(std::exception_ptr error) noexcept {
    try {
        const std::u16string caption = ReportCaption(title_);
        // Null before the first form is added; the box then has no owner.
        HWND owner = mainForm_ != nullptr ? mainForm_->Handle() : nullptr;
        ShowReport(owner, std::wstring(caption.begin(), caption.end()), ReportText(error),
                   MB_APPLMODAL);
    } catch (...) {
        // Nothing is left to report with; the loop goes on all the same.
        OutputDebugStringW(L"Kestrane: an error could not be reported\n");
    }
}

int TApplication::Start(const std::function<void()>& program) noexcept {
    try {
        program();
        return 0;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        try {
            // With no window of its own yet, the program's one box must not hide behind others.
            ShowReport(nullptr, L"Application Error", ReportText(error), MB_SYSTEMMODAL);
        } catch (...) {
            OutputDebugStringW(L"Kestrane: the start-up error could not be shown\n");
        }
        return 1;
    }
}

// An empty handler is caught here as well, since calling it throws std::bad_function_call.
void Dispatch(const std::function<void()>& handler) noexcept {
    try {
        handler();
    } catch (...) {
        if (Application != nullptr)
            Application->HandleException(std::current_exception());
        else
            OutputDebugStringW(Wide(ReportText(std::current_exception())).c_str());
    }
}

void RunWhilePainting(const std::function<void()>& work) {
    work();
}

bool WriteStandardOutput(const std::string& text) {
    return WriteAll(StandardHandle(STD_OUTPUT_HANDLE), text);
}

void WriteStandardError(const std::string& text) {
    WriteAll(StandardHandle(STD_ERROR_HANDLE), text);
}

} // namespace kestrane::platform
