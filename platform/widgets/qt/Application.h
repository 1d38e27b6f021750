#pragma once

#include <QApplication>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QObject;
class QWidget;

namespace kestrane::platform {

class TForm;

// The object that raised an event.
using TObject = QObject;
using TNotifyEvent = std::function<void(TObject* Sender)>;

// The application object: its title, the windows it owns, the message loop and the report of
// errors that escape an event handler.
class TApplication {
public:
    // Starts the toolkit. Without a display to show windows on, the program says so in one line
    // on standard error and ends with exit code 1.
    TApplication(int& argc, char** argv);
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;
    // Destroys the windows, then the toolkit.
    ~TApplication();

    const std::string& Title() const { return title_; }
    void SetTitle(const std::string& title) { title_ = title; }

    // The program's arguments, without the program's name and without the toolkit's own options.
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

    // Runs a handler once the message loop runs and has shown the main window, through Dispatch.
    void Post(std::function<void()> handler);

    // Shows the main window and runs the message loop until the main window is closed.
    void Run();

    // The default report of an error that escaped an event handler: a system message box with
    // the error's message and a full stop, captioned with the title; the loop then goes on.
    void HandleException(std::exception_ptr error) noexcept;

    // Runs the start-up of the program. An error that escapes it is shown in a box captioned
    // "Application Error"; the result is then 1, otherwise 0.
    int Start(const std::function<void()>& program) noexcept;

private:
    void AddForm(std::unique_ptr<TForm> form);

    // The arguments the toolkit was given, which it holds on to: those before a "--".
    int toolkitArgc_ = 0;
    std::vector<char*> toolkitArgv_;
    std::unique_ptr<QApplication> qt_;
    std::vector<std::string> arguments_;
    std::string title_;
    std::vector<std::unique_ptr<TForm>> forms_;
    TForm* mainForm_ = nullptr;
};

// The window a message box belongs to: the main window while it is shown, otherwise a shown
// window of the program's; none at start-up. A box that belongs to it stays above it and goes
// and comes back with it, so that no window manager can hide the box and leave the window
// blocked.
QWidget* BoxOwner();

// Puts a window that is about to be shown in the middle of the screen.
void CentreOnScreen(QWidget* window);

// Runs a long piece of work, such as the optimize command, to its end before it returns, as if it
// ran inside the event; meanwhile the windows go on being painted when they are uncovered or ask
// to be, but take no input (what a hand does meanwhile is lost, as on a busy window), so that
// nothing else starts; a window asked to close meanwhile closes once the work is over. Whatever
// the work throws is thrown on.
// The work runs on a thread of its own: what it asks of the windows (the cursor, a message box,
// a control's state) it asks through OnWindowThread.
void RunWhilePainting(const std::function<void()>& work);

// Runs `call` on the windows' thread, waiting for it; at once when already there.
void OnWindowThread(const std::function<void()>& call);

// What the program prints before it has a window (its help, its version, a usage error), as
// UTF-8: to standard output, false when it could not all be written; and to standard error.
bool WriteStandardOutput(const std::string& text);
void WriteStandardError(const std::string& text);

// The one application object of the program, while it exists.
extern TApplication* Application;

// Runs an event handler of the program. Whatever escapes it goes to the application's report
// instead of crossing the toolkit's event loop.
void Dispatch(const std::function<void()>& handler) noexcept;

} // namespace kestrane::platform
