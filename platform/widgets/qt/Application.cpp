#include "Application.h"

#include "Forms.h"
#include "platform/Exceptions.h"
#include "platform/browse/DisplayName.h"

#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kestrane::platform {

TApplication* Application = nullptr;

namespace {

// The report boxes of the system: a stop icon, the text, one OK button, and every other window
// of the program taking no input until it is closed.
void ShowSystemBox(const QString& caption, const QString& text, bool aboveAll = false) {
    QPointer<QWidget> active = QApplication::activeWindow();
    // Centred on the screen rather than over its owner, once it knows its size.
    class CentredBox : public QMessageBox {
    public:
        using QMessageBox::QMessageBox;

    protected:
        void showEvent(QShowEvent* event) override {
            QMessageBox::showEvent(event);
            CentreOnScreen(this);
        }
    };
    CentredBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, BoxOwner());
    // A name such as "<b>x</b>.bmp" is a name, not markup.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlags(aboveAll ? MessageBoxFlags | Qt::WindowStaysOnTopHint : MessageBoxFlags);
    box.exec();
    if (active)
        active->activateWindow();
}

// Messages name files and folders, whose bytes are shown as the lists show them.
QString Reported(std::exception_ptr error) {
    return QString::fromStdString(browse::DisplayName(ReportText(error)));
}

// What the toolkit says while it starts is held back: when it finds no display it lists its
// plugins and aborts, where the program says so in one line and ends with exit code 1. Otherwise
// what it said is shown as it would have been.
std::vector<std::string>* heldBack = nullptr;
std::string programName = "kestrane";

void HoldBack(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (heldBack != nullptr)
            heldBack->push_back(qFormatLogMessage(type, context, message).toStdString());
        return;
    }
    const QByteArray display = qgetenv("DISPLAY");
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    const char* name = programName.c_str();
    if (!display.isEmpty())
        std::fprintf(stderr, "%s: cannot open the window on display %s\n", name,
                     display.constData());
    else if (!wayland.isEmpty())
        std::fprintf(stderr, "%s: cannot open the window on display %s\n", name,
                     wayland.constData());
    else
        std::fprintf(stderr, "%s: cannot open the window: no display (DISPLAY is not set)\n", name);
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace

TApplication::TApplication(int& argc, char** argv) {
    // A write past the file size limit (`ulimit -f`) then fails that save with EFBIG, which it
    // reports, instead of ending the program and its window.
    std::signal(SIGXFSZ, SIG_IGN);
    // Fractional factors keep the layout, which is given in pixels at 96 pixels per inch, in
    // proportion on every display.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        const std::string invoked = argv[0];
        programName = invoked.substr(invoked.rfind('/') + 1);
    }
    std::vector<std::string> said;
    heldBack = &said;
    const QtMessageHandler previous = qInstallMessageHandler(&HoldBack);
    // The toolkit takes its own options (-platform, -style, -reverse, ...) only before a "--":
    // after it every argument is a name, whatever it looks like.
    int end = std::min(argc, 1);
    while (end < argc && std::strcmp(argv[end], "--") != 0)
        ++end;
    const std::vector<std::string> names(argv + end, argv + argc);
    // A list of its own, ended by a null pointer as the system's is, which it may shorten.
    toolkitArgv_.assign(argv, argv + end);
    toolkitArgv_.push_back(nullptr);
    toolkitArgc_ = end;
    qt_ = std::make_unique<QApplication>(toolkitArgc_, toolkitArgv_.data());
    qInstallMessageHandler(previous);
    heldBack = nullptr;
    for (const std::string& line : said)
        std::fprintf(stderr, "%s\n", line.c_str());
    // What is left once the toolkit has taken its own options, and the names after "--".
    arguments_.assign(toolkitArgv_.begin() + std::min(toolkitArgc_, 1),
                      toolkitArgv_.begin() + toolkitArgc_);
    arguments_.insert(arguments_.end(), names.begin(), names.end());
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrane"));
    // Only closing the main window ends the loop, not closing the last of the message boxes.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    if (QFile::exists(QStringLiteral(":/MAINICON")))
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/MAINICON")));
    Application = this;
}

TApplication::~TApplication() {
    forms_.clear();
    Application = nullptr;
}

void TApplication::AddForm(std::unique_ptr<TForm> form) {
    if (mainForm_ == nullptr)
        mainForm_ = form.get();
    forms_.push_back(std::move(form));
}

void TApplication::Post(std::function<void()> handler) {
    QMetaObject::invokeMethod(
        qt_.get(), [handler = std::move(handler)] { Dispatch(handler); }, Qt::QueuedConnection);
}

void TApplication::Run() {
    if (mainForm_ == nullptr)
        return;
    mainForm_->show();
    QApplication::exec();
}

void TApplication::HandleException(std::exception_ptr error) noexcept {
    try {
        const QString caption = QString::fromStdString(title_).left(63);
        ShowSystemBox(caption, Reported(error));
    } catch (...) {
        // Nothing is left to report with; the loop goes on all the same.
        qWarning("Kestrane: an error could not be reported");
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
            ShowSystemBox(QStringLiteral("Application Error"), Reported(error), true);
        } catch (...) {
            qWarning("Kestrane: the start-up error could not be shown");
        }
        return 1;
    }
}

QWidget* BoxOwner() {
    if (Application != nullptr && Application->MainForm() != nullptr &&
        Application->MainForm()->isVisible())
        return Application->MainForm();
    const QWidgetList windows = QApplication::topLevelWidgets();
    const auto shownForm = std::find_if(windows.begin(), windows.end(), [](QWidget* window) {
        return dynamic_cast<TForm*>(window) != nullptr && window->isVisible();
    });
    if (shownForm != windows.end())
        return *shownForm;
    QWidget* active = QApplication::activeWindow();
    return active != nullptr && active->isVisible() && !active->isModal() ? active : nullptr;
}

void CentreOnScreen(QWidget* window) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    const QRect area = screen->geometry();
    window->move(area.left() + std::max(0, (area.width() - window->width()) / 2),
                 area.top() + std::max(0, (area.height() - window->height()) / 2));
}

bool WriteStandardOutput(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0;
}

void WriteStandardError(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

namespace {

// While a command runs the program's windows take no input (none is kept for later either, so
// that nothing a hand did meanwhile starts a second command once it is over) and no drop, and
// their closing is held back: they are closed once it is over, as they were asked. A message box
// that the command opens takes its input as usual.
class WhileCommandRuns : public QObject {
public:
    WhileCommandRuns() { qApp->installEventFilter(this); }
    ~WhileCommandRuns() override {
        qApp->removeEventFilter(this);
        for (const QPointer<QWidget>& window : asked_)
            if (window)
                QMetaObject::invokeMethod(
                    window, [window] { window->close(); }, Qt::QueuedConnection);
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop ||
            (IsInput(type) && QApplication::activeModalWidget() == nullptr)) {
            event->ignore();
            return true;
        }
        if (type != QEvent::Close || dynamic_cast<TForm*>(object) == nullptr)
            return false;
        auto* window = static_cast<QWidget*>(object);
        if (std::find(asked_.begin(), asked_.end(), window) == asked_.end())
            asked_.push_back(window);
        event->ignore();
        return true;
    }

private:
    static bool IsInput(QEvent::Type type) {
        switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::ToolTip:
            return true;
        default:
            return false;
        }
    }

    std::vector<QPointer<QWidget>> asked_;
};

} // namespace

void RunWhilePainting(const std::function<void()>& work) {
    const WhileCommandRuns guard;
    std::atomic<bool> done = false;
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        // Wakes the loop below to see it.
        QMetaObject::invokeMethod(
            qApp, [] {}, Qt::QueuedConnection);
    });
    // Paint and expose events and the work's own calls are taken, the user's input is not (see
    // the guard), and the lists do not hear of directory changes meanwhile.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents |
                                        QEventLoop::ExcludeSocketNotifiers);
    worker.join();
    if (error)
        std::rethrow_exception(error);
}

void OnWindowThread(const std::function<void()>& call) {
    if (QThread::currentThread() == qApp->thread()) {
        call();
        return;
    }
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            try {
                call();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error)
        std::rethrow_exception(error);
}

void Dispatch(const std::function<void()>& handler) noexcept {
    try {
        handler();
    } catch (...) {
        if (Application != nullptr)
            Application->HandleException(std::current_exception());
        else
            qWarning("Kestrane: %s", ReportText(std::current_exception()).c_str());
    }
}

} // namespace kestrane::platform
