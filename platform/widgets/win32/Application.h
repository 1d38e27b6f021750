#pragma once

// The Win32 back end of the widget layer: the application object, its message loop and the
// report of errors that escape an event handler. No Windows header is needed to use it.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct HWND__;
typedef HWND__* HWND;

namespace kestrane::platform {

class TForm;

// The object that raised an event.
class TObject {
public:
    virtual ~TObject() = default;
};
using TNotifyEvent = std::function<void(TObject* Sender)>;

// The application object: its title, the windows it owns, the message loop and the report of
// errors that escape an event handler.
class TApplication {
public:
    // The arguments are taken from the system as UTF-16, not from argv, whose narrow text cannot
    // hold a name outside the code page.
    TApplication(int& argc, char** argv);
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;
    // Destroys the windows.
    ~TApplication();

    const std::string& Title() const { return title_; }
    void SetTitle(const std::string& title) { title_ = title; }

    // The program's arguments after its own name, as UTF-8.
    const std::vector<std::string>& Arguments() const { return arguments_; }

    // Creates a window owned by the application; the first one becomes the main window. The
    // reference is set while the window is built and cleared again when building fails, in
    // which case the half-built window is freed and the error passes on.
    template <typename Form> void CreateForm(Form*& reference) {
        reference = nullptr;
        try {
            auto form = std::make_unique<Form>();
            reference = form.get();
            AddForm(std::move(form));
        } catch (...) {
            reference = nullptr;
            throw;
        }
    }
    TForm* MainForm() const { return mainForm_; }

    // Shows the main window and runs the message loop until the main window is closed.
    void Run();

    // Handles every message and directory change that is waiting, then returns.
    void ProcessMessages();

    // Runs code from the message loop, after what is queued now.
    void Post(std::function<void()> work);

    // The default report of an error that escaped an event handler: a system message box with
    // the error's message and a full stop, captioned with the title cut to 63 characters and
    // owned by the main window; the loop then goes on.
    void HandleException(std::exception_ptr error) noexcept;

    // Runs the start-up of the program. An error that escapes it is shown in a system-modal box
    // captioned "Application Error"; the result is then 1, otherwise 0.
    int Start(const std::function<void()>& program) noexcept;

    // The window that runs posted work; it is never shown.
    HWND Messenger() const { return messenger_; }

private:
    void AddForm(std::unique_ptr<TForm> form);
    // One message or change at a time; false once the quit message has come.
    bool Pump(bool wait);

    std::string title_;
    std::vector<std::string> arguments_;
    std::vector<std::unique_ptr<TForm>> forms_;
    TForm* mainForm_ = nullptr;
    HWND messenger_ = nullptr;
};

// The one application object of the program, while it exists.
extern TApplication* Application;

// Runs an event handler of the program. Whatever escapes it goes to the application's report
// instead of crossing the system's window procedures.
void Dispatch(const std::function<void()>& handler) noexcept;

// Runs a long piece of work, such as the optimize command, to its end inside the event that
// started it: the message loop waits, so nothing else can start meanwhile. Whatever the work
// throws is thrown on.
void RunWhilePainting(const std::function<void()>& work);

// The arguments after the program's name in a command line, split as the command's are
// (CommandLineWords), as UTF-8.
std::vector<std::string> CommandLineArguments(const std::wstring& commandLine);

// The caption of the application's report: the title, cut to at most 63 characters without
// splitting one in two.
std::u16string ReportCaption(const std::string& title);

// What the program prints before it has a window (its help, its version, a usage error), as
// UTF-8: to standard output, false when it could not all be written; and to standard error. A
// program of the window subsystem started from a console has no standard handles of its own; it
// writes to that console.
bool WriteStandardOutput(const std::string& text);
void WriteStandardError(const std::string& text);

} // namespace kestrane::platform
