// The real program in a process of its own, on an X server of the test's own, closed the way a
// desktop closes a window: by asking it to delete itself. With a window manager on that server,
// what the manager lets the user do with each window shows which buttons its title bar has.

#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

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

    // A shown top-level window with this title; a message box or not. Under a window manager the
    // program's windows sit inside the manager's frames, so the search goes down a few levels.
    std::optional<xcb_window_t> Find(const std::string& title, std::optional<bool> dialog = {}) {
        return FindBelow(root_, title, dialog, 3);
    }

    std::optional<xcb_window_t> WaitFor(const std::string& title, std::chrono::milliseconds limit,
                                        std::optional<bool> dialog = {}) {
        for (auto waited = 0ms; waited < limit; waited += 50ms) {
            if (auto window = Find(title, dialog))
                return window;
            QThread::msleep(50);
        }
        return std::nullopt;
    }

    bool WaitGone(const std::string& title, std::chrono::milliseconds limit,
                  std::optional<bool> dialog = {}) {
        for (auto waited = 0ms; waited < limit; waited += 50ms) {
            if (!Find(title, dialog))
                return true;
            QThread::msleep(50);
        }
        return false;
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

    // The names of the atoms in a list property, such as "_NET_WM_ACTION_CLOSE".
    std::vector<std::string> AtomNames(xcb_window_t window, const char* property) {
        std::vector<std::string> names;
        for (const std::uint32_t atom : Values(window, property, XCB_ATOM_ATOM)) {
            xcb_get_atom_name_reply_t* name =
                xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr);
            if (name != nullptr)
                names.emplace_back(xcb_get_atom_name_name(name),
                                   static_cast<std::size_t>(xcb_get_atom_name_name_length(name)));
            std::free(name);
        }
        return names;
    }

    std::vector<std::uint32_t> Values(xcb_window_t window, const char* property, xcb_atom_t type) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, Atom(property), type, 0, 64),
            nullptr);
        std::vector<std::uint32_t> values;
        if (reply != nullptr && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return values;
    }

    // Where a window's inside is on the screen, and its size.
    xcb_rectangle_t Area(xcb_window_t window) {
        xcb_rectangle_t area{};
        xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr);
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        if (origin != nullptr && geometry != nullptr)
            area = {origin->dst_x, origin->dst_y, geometry->width, geometry->height};
        std::free(origin);
        std::free(geometry);
        return area;
    }

    // A left click at a point of the screen, as the user's mouse makes it.
    void Click(int x, int y) {
        xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                            static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
        xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                            0);
        xcb_flush(connection_);
    }

    bool ManagerRunning() {
        return !Values(root_, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).empty();
    }

private:
    std::optional<xcb_window_t> FindBelow(xcb_window_t parent, const std::string& title,
                                          std::optional<bool> dialog, int depth) {
        std::optional<xcb_window_t> found;
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, parent), nullptr);
        if (tree == nullptr)
            return found;
        const xcb_window_t* windows = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            if (Shown(windows[i]) && Title(windows[i]) == title &&
                (!dialog || IsDialog(windows[i]) == *dialog))
                found = windows[i];
            else if (depth > 1)
                found = FindBelow(windows[i], title, dialog, depth - 1);
        }
        std::free(tree);
        return found;
    }

    bool IsDialog(xcb_window_t window) {
        const std::vector<std::string> types = AtomNames(window, "_NET_WM_WINDOW_TYPE");
        return !types.empty() && types.front() == "_NET_WM_WINDOW_TYPE_DIALOG";
    }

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

// The program started where there is no display to show a window on.
struct Answer {
    bool normally;
    int exitCode;
    std::string out;
    std::string err;
};

Answer RunWithoutADisplay(const QStringList& arguments, const QString& display = {},
                          bool outputToFullDisk = false) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(name);
    if (!display.isEmpty())
        environment.insert("DISPLAY", display);
    QProcess program;
    program.setProcessEnvironment(environment);
    if (outputToFullDisk)
        program.setStandardOutputFile(QStringLiteral("/dev/full"));
    program.start(QStringLiteral(KESTRANE_PROGRAM), arguments);
    const Ended ended = WaitForEnd(program);
    return {ended.normally, ended.exitCode, program.readAllStandardOutput().toStdString(),
            program.readAllStandardError().toStdString()};
}

TEST(ProgramWithoutADisplay, AnswersHelpAndVersionOnStandardOutput) {
    const Answer version = RunWithoutADisplay({"--version"});
    EXPECT_TRUE(version.normally);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "kestrane " KESTRANE_VERSION "\n");
    EXPECT_EQ(version.err, "");

    for (const QStringList& arguments : {QStringList{"--help"}, QStringList{"art", "--help"}}) {
        const Answer help = RunWithoutADisplay(arguments);
        EXPECT_TRUE(help.normally);
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_TRUE(help.out.starts_with("Usage: kestrane [OPTION] [FILE | DIRECTORY]\n"))
            << help.out;
        EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
    }

    const Answer full = RunWithoutADisplay({"--help"}, {}, true);
    EXPECT_TRUE(full.normally);
    EXPECT_EQ(full.exitCode, 1) << "a help that could not be written is no success";
    EXPECT_EQ(full.err, "kestrane: write error\n");
}

// The synopsis of a manual page as man shows it: its lines joined, the font changes left out.
std::string Synopsis(const std::string& page) {
    std::ifstream source(page);
    std::string line;
    std::string synopsis;
    bool within = false;
    while (std::getline(source, line)) {
        if (line.starts_with(".SH")) {
            if (within)
                break;
            within = line == ".SH SYNOPSIS";
            continue;
        }
        if (!within)
            continue;
        if (line.starts_with(".B "))
            line.erase(0, 3);
        for (const char* font : {"\\fI", "\\fR", "\\fB"})
            for (std::size_t at; (at = line.find(font)) != std::string::npos;)
                line.erase(at, 3);
        synopsis += (synopsis.empty() ? "" : " ") + line;
    }
    return synopsis;
}

TEST(ProgramWithoutADisplay, TakesAsManyFilesAsItsManualPageSays) {
    const Answer help = RunWithoutADisplay({"--help"});
    const std::string usage = help.out.substr(0, help.out.find('\n'));
    EXPECT_EQ("Usage: " + Synopsis(KESTRANE_MANUAL), usage);
}

TEST(ProgramWithoutADisplay, SaysSoInOneLineAndEndsWithExitCode1) {
    struct Case {
        const char* what;
        QStringList arguments;
        QString display;
        std::string err;
    };
    const Case cases[] = {
        {"no display set",
         {},
         {},
         "kestrane: cannot open the window: no display (DISPLAY is not set)\n"},
        {"after --, --help is a file's name",
         {"--", "--help"},
         {},
         "kestrane: cannot open the window: no display (DISPLAY is not set)\n"},
        // The toolkit's own options are not taken from among the names either: here they
        // would open the window on another platform.
        {"after --, -platform offscreen are names too",
         {"--", "-platform", "offscreen"},
         {},
         "kestrane: cannot open the window: no display (DISPLAY is not set)\n"},
        {"a display that is not there",
         {"art.bmp"},
         ":97",
         "kestrane: cannot open the window on display :97\n"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const Answer answer = RunWithoutADisplay(test.arguments, test.display);
        EXPECT_TRUE(answer.normally) << "not aborted";
        EXPECT_EQ(answer.exitCode, 1);
        EXPECT_EQ(answer.out, "");
        EXPECT_EQ(answer.err, test.err);
    }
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

// A window manager that takes the title-bar buttons from what each window asks for, on the
// test's X server. It keeps its settings on a message bus of its own; both are stopped, in that
// order, when the test ends, and the bus takes the manager's settings service with it.
class WindowManager {
public:
    explicit WindowManager(const QString& display) {
        const QString bus = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        const QString manager = QStandardPaths::findExecutable(QStringLiteral("xfwm4"));
        if (bus.isEmpty() || manager.isEmpty())
            return;
        bus_.start(bus, {"--session", "--nofork", "--print-address"});
        if (!bus_.waitForStarted(10000))
            return;
        while (bus_.state() == QProcess::Running && !bus_.canReadLine())
            bus_.waitForReadyRead(200);
        const QString address = QString::fromLatin1(bus_.readLine()).trimmed();
        if (address.isEmpty())
            return;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", display);
        environment.insert("DBUS_SESSION_BUS_ADDRESS", address);
        // No screen-reader bridge, which would start a bus of its own that outlives the test.
        environment.insert("NO_AT_BRIDGE", "1");
        manager_.setProcessEnvironment(environment);
        manager_.setStandardOutputFile(QProcess::nullDevice());
        manager_.setStandardErrorFile(QProcess::nullDevice());
        manager_.start(manager, {"--compositor=off", "--sm-client-disable"});
        started_ = manager_.waitForStarted(10000);
    }
    ~WindowManager() {
        Stop(manager_);
        Stop(bus_);
    }
    bool Started() const { return started_; }

private:
    static void Stop(QProcess& process) {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QProcess bus_;
    QProcess manager_;
    bool started_ = false;
};

bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// What the title bar of a framed window offers, as the window manager allows it.
struct TitleBar {
    bool close, minimize, maximize;
    bool operator==(const TitleBar&) const = default;
};
void PrintTo(const TitleBar& bar, std::ostream* out) {
    *out << "{close " << bar.close << ", minimize " << bar.minimize << ", maximize " << bar.maximize
         << "}";
}

class FramedProgramTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        if (IsSkipped())
            return;
        manager.emplace(server.Display());
        if (!manager->Started())
            GTEST_SKIP() << "no window manager to frame the windows (Debian's xfwm4 or "
                            "dbus-daemon is missing)";
        for (auto waited = 0ms; !x->ManagerRunning() && waited < 20000ms; waited += 50ms)
            QThread::msleep(50);
        ASSERT_TRUE(x->ManagerRunning()) << "the window manager did not start";
    }
    void TearDown() override {
        ProgramTest::TearDown();
        manager.reset();
    }

    // Once the manager has framed the window: its title bar's buttons. A framed window has a
    // title bar above it.
    TitleBar TitleBarOf(xcb_window_t window) {
        std::vector<std::string> actions;
        for (auto waited = 0ms; waited < 10000ms; waited += 50ms) {
            actions = x->AtomNames(window, "_NET_WM_ALLOWED_ACTIONS");
            if (!actions.empty())
                break;
            QThread::msleep(50);
        }
        const std::vector<std::uint32_t> frame =
            x->Values(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
        EXPECT_TRUE(frame.size() == 4 && frame[2] > 0) << "no title bar";
        return {Has(actions, "_NET_WM_ACTION_CLOSE"), Has(actions, "_NET_WM_ACTION_MINIMIZE"),
                Has(actions, "_NET_WM_ACTION_MAXIMIZE_HORZ") ||
                    Has(actions, "_NET_WM_ACTION_MAXIMIZE_VERT")};
    }

    std::optional<WindowManager> manager;
};

TEST_F(FramedProgramTest, MessageBoxesHaveOnlyACloseButtonAndBelongToTheMainWindow) {
    dir.Write("true-colour.bmp", testing::BitmapBuilder(4, 4).BitCount(24).Build());
    const std::string gone = dir.File("gone");
    struct Case {
        const char* what;
        QString program;
        QStringList arguments;
        bool clickOptimize;
        const char* caption;
    };
    const Case cases[] = {
        {"a refusal",
         KESTRANE_PROGRAM,
         {QString::fromStdString(dir.File("true-colour.bmp"))},
         true,
         "Error"},
        {"an error reported by the application",
         KESTRANE_PROGRAM,
         {QString::fromStdString(dir.File("missing.bmp"))},
         false,
         "Kestrane"},
        {"the error of a window that cannot be created",
         "/bin/sh",
         {"-c", "mkdir \"$1\" && cd \"$1\" && rmdir \"$1\" && exec \"$2\"", "sh",
          QString::fromStdString(gone), KESTRANE_PROGRAM},
         false,
         "Application Error"},
    };
    const TitleBar sizeable{true, true, true};
    const TitleBar closeOnly{true, false, false};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        program.setWorkingDirectory(QString::fromStdString(dir.Path().string()));
        program.start(test.program, test.arguments);
        ASSERT_TRUE(program.waitForStarted(10000));
        std::optional<xcb_window_t> window;
        if (test.program == KESTRANE_PROGRAM) {
            window = x->WaitFor("Kestrane", 30000ms, false);
            ASSERT_TRUE(window) << "the window did not appear";
            EXPECT_EQ(TitleBarOf(*window), sizeable) << "the main window";
        }
        if (test.clickOptimize) {
            // The middle of "Optimize", in the window's pixels, whatever the display's scale.
            const xcb_rectangle_t area = x->Area(*window);
            const double scale = area.width / 410.0;
            x->Click(area.x + static_cast<int>((312 + 89 / 2) * scale),
                     area.y + static_cast<int>((26 + 29 / 2) * scale));
        }
        const std::optional<xcb_window_t> box = x->WaitFor(test.caption, 30000ms, true);
        ASSERT_TRUE(box) << "no box captioned " << test.caption;
        EXPECT_EQ(TitleBarOf(*box), closeOnly);
        if (window) {
            // Belongs to the main window, so that a manager that hides or minimises one does the
            // same with the other, and keeps the box above the window it blocks.
            EXPECT_EQ(x->Values(*box, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW),
                      std::vector<std::uint32_t>{*window});
            EXPECT_TRUE(Has(x->AtomNames(*box, "_NET_WM_STATE"), "_NET_WM_STATE_MODAL"));
        }
        x->AskToClose(*box);
        if (window) {
            ASSERT_TRUE(x->WaitGone(test.caption, 10000ms, true)) << "the box did not close";
            x->AskToClose(*window);
        }
        const Ended ended = WaitForEnd(program);
        EXPECT_TRUE(ended.normally);
        EXPECT_EQ(ended.exitCode, test.program == KESTRANE_PROGRAM ? 0 : 1);
    }
}

} // namespace
} // namespace kestrane
