// The real program in a process of its own, on an X server of the test's own, closed the way a
// desktop closes a window: by asking it to delete itself.

#include "tests/support/TempDir.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <xcb/xcb.h>

namespace kestrane {
namespace {

using namespace std::chrono_literals;

// Xvfb on the first free display.
class XServer {
public:
    XServer() {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (program.isEmpty())
            return;
        server_.start(program,
                      {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
        if (!server_.waitForStarted(10000))
            return;
        while (server_.state() == QProcess::Running && !server_.canReadLine())
            server_.waitForReadyRead(200);
        const QString number = QString::fromLatin1(server_.readLine()).trimmed();
        if (!number.isEmpty())
            display_ = QStringLiteral(":") + number;
    }
    ~XServer() {
        server_.terminate();
        if (!server_.waitForFinished(5000))
            server_.kill();
    }
    const QString& Display() const { return display_; }

private:
    QProcess server_;
    QString display_;
};

class XConnection {
public:
    explicit XConnection(const QString& display)
        : connection_(xcb_connect(display.toLatin1().constData(), nullptr)) {
        if (xcb_connection_has_error(connection_) == 0)
            root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~XConnection() { xcb_disconnect(connection_); }
    bool Connected() const { return root_ != XCB_NONE; }

    // A shown top-level window with this title.
    std::optional<xcb_window_t> Find(const std::string& title) {
        std::optional<xcb_window_t> found;
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
        if (tree == nullptr)
            return found;
        const xcb_window_t* windows = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            if (Shown(windows[i]) && Title(windows[i]) == title)
                found = windows[i];
        }
        std::free(tree);
        return found;
    }

    std::optional<xcb_window_t> WaitFor(const std::string& title, std::chrono::milliseconds limit) {
        for (auto waited = 0ms; waited < limit; waited += 50ms) {
            if (auto window = Find(title))
                return window;
            QThread::msleep(50);
        }
        return std::nullopt;
    }

    void AskToClose(xcb_window_t window) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = Atom("WM_PROTOCOLS");
        message.data.data32[0] = Atom("WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(connection_);
    }

private:
    bool Shown(xcb_window_t window) {
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, window), nullptr);
        const bool shown = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return shown;
    }

    std::string Title(xcb_window_t window) {
        xcb_get_property_reply_t* property =
            xcb_get_property_reply(connection_,
                                   xcb_get_property(connection_, 0, window, XCB_ATOM_WM_NAME,
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                                   nullptr);
        std::string title;
        if (property != nullptr)
            title.assign(static_cast<const char*>(xcb_get_property_value(property)),
                         static_cast<std::size_t>(xcb_get_property_value_length(property)));
        std::free(property);
        return title;
    }

    xcb_atom_t Atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t atom = reply != nullptr ? reply->atom : XCB_NONE;
        std::free(reply);
        return atom;
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_NONE;
};

struct Ended {
    bool normally;
    int exitCode;
};

Ended WaitForEnd(QProcess& program) {
    if (!program.waitForFinished(30000)) {
        program.kill();
        program.waitForFinished(5000);
        return {false, -1};
    }
    return {program.exitStatus() == QProcess::NormalExit, program.exitCode()};
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (server.Display().isEmpty())
            GTEST_SKIP() << "no X server to run the program on (Debian's xvfb is missing)";
        x.emplace(server.Display());
        ASSERT_TRUE(x->Connected());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", server.Display());
        environment.insert("QT_QPA_PLATFORM", "xcb");
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    void TearDown() override {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    }

    XServer server;
    std::optional<XConnection> x;
    QProcess program;
    testing::TempDir dir;
};

TEST_F(ProgramTest, ClosingTheWindowEndsTheProgramWithExitCode0) {
    program.setWorkingDirectory(QString::fromStdString(dir.Path().string()));
    program.start(KESTRANE_PROGRAM, QStringList());
    ASSERT_TRUE(program.waitForStarted(10000));
    const std::optional<xcb_window_t> window = x->WaitFor("Kestrane", 30000ms);
    ASSERT_TRUE(window) << "the window did not appear";
    x->AskToClose(*window);
    const Ended ended = WaitForEnd(program);
    EXPECT_TRUE(ended.normally);
    EXPECT_EQ(ended.exitCode, 0);
}

TEST_F(ProgramTest, AWindowThatCannotBeCreatedGivesTheApplicationErrorBoxAndExitCode1) {
    // Started in a directory that is gone, the file controls have no current directory to show.
    const std::string gone = dir.File("gone");
    program.start("/bin/sh", {"-c", "mkdir \"$1\" && cd \"$1\" && rmdir \"$1\" && exec \"$2\"",
                              "sh", QString::fromStdString(gone), KESTRANE_PROGRAM});
    ASSERT_TRUE(program.waitForStarted(10000));
    const std::optional<xcb_window_t> box = x->WaitFor("Application Error", 30000ms);
    ASSERT_TRUE(box) << "no Application Error box";
    EXPECT_FALSE(x->Find("Kestrane")) << "no main window is shown";
    x->AskToClose(*box);
    const Ended ended = WaitForEnd(program);
    EXPECT_TRUE(ended.normally);
    EXPECT_EQ(ended.exitCode, 1);
}

} // namespace
} // namespace kestrane
