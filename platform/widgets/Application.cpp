#include "platform/widgets/Application.h"

#include "platform/Exceptions.h"
#include "platform/widgets/Forms.h"

#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QtGlobal>

namespace kestrane::platform {

TApplication* Application = nullptr;

namespace {

// The report boxes of the system: a stop icon, the text, one OK button, and every other window
// of the program taking no input until it is closed.
void ShowSystemBox(const QString& caption, const QString& text, bool aboveAll = false) {
    QPointer<QWidget> active = QApplication::activeWindow();
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlags(aboveAll ? MessageBoxFlags | Qt::WindowStaysOnTopHint : MessageBoxFlags);
    box.exec();
    if (active)
        active->activateWindow();
}

QString Reported(std::exception_ptr error) {
    return QString::fromStdString(ReportText(error));
}

} // namespace

TApplication::TApplication(int& argc, char** argv) {
    // Fractional factors keep the layout, which is given in pixels at 96 pixels per inch, in
    // proportion on every display.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    qt_ = std::make_unique<QApplication>(argc, argv);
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
