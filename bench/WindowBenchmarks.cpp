// How the window holds up under large and busy directories, on real widgets (the offscreen
// platform unless QT_QPA_PLATFORM says otherwise) and a real file system:
//
// - a large directory: the longest time the event loop is held while the file list takes in a
//   directory of many files, and how long until they are all listed;
// - a busy directory: the processor time the window's thread spends, and the longest time its
//   event loop is held, while another thread adds files to the shown directory at a steady rate.
//
// The event loop's holds are measured by a timer due every 5 ms: the longest gap between two of
// its ticks is the longest a key press would have waited. Usage:
// - a long command: the longest time between two paints of the main window while it optimizes a
//   large picture and is asked to repaint every 10 ms.
//
//   window_benchmarks [--files N] [--busy-files N] [--rate PER_SECOND] [--seconds S]
//                     [--mebibytes M] [DIR]
// DIR is where the test directories are made (default: the system's temporary directory).

#include "FileControls.h"
#include "app/Main.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kestrane::platform::TFileListBox;

double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void Touch(const std::filesystem::path& path) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (file >= 0)
        ::close(file);
}

// A directory of `count` empty bitmaps' names, made afresh.
std::filesystem::path MakeDirectory(const std::filesystem::path& base, const char* name,
                                    int count) {
    const std::filesystem::path directory = base / name;
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    for (int i = 0; i < count; ++i)
        Touch(directory / ("picture " + std::to_string(i) + ".bmp"));
    return directory;
}

// The longest gap between two ticks of a 5 ms timer while it lives.
class HoldMeter {
public:
    HoldMeter() {
        clock_.start();
        timer_.setInterval(5);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        timer_.start();
    }
    double LongestSeconds() const { return static_cast<double>(longest_) / 1e9; }

private:
    QElapsedTimer clock_;
    QTimer timer_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

// Runs the event loop, waiting as the program's does, until `done` (looked at every 5 ms) or
// `limit` seconds have passed; false on the limit.
template <typename Done> bool RunUntil(Done done, double limit) {
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    bool met = done();
    QTimer look;
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
        met = done();
        if (met || static_cast<double>(clock.elapsed()) / 1000 > limit)
            loop.quit();
    });
    if (!met) {
        look.start();
        loop.exec();
    }
    return met;
}

void LargeDirectory(const std::filesystem::path& base, int files) {
    const std::filesystem::path directory = MakeDirectory(base, "large", files);
    const std::filesystem::path empty = MakeDirectory(base, "empty", 0);
    QWidget window;
    auto* list = new TFileListBox(&window);
    list->SetBounds(0, 0, 200, 300);
    list->SetMask("*.bmp");
    list->SetDirectory(empty.string());
    window.show();
    RunUntil([] { return false; }, 0.2);

    HoldMeter meter;
    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(0, [&] { list->SetDirectory(directory.string()); });
    const bool listed = RunUntil([&] { return list->count() == files; }, 60);
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    RunUntil([] { return false; }, 0.05);
    std::printf("large directory: %d files listed in %.3f s%s, event loop held at most %.3f s\n",
                files, seconds, listed ? "" : " (not all)", meter.LongestSeconds());
}

void BusyDirectory(const std::filesystem::path& base, int files, int rate, double seconds) {
    const std::filesystem::path directory = MakeDirectory(base, "busy", files);
    QWidget window;
    auto* list = new TFileListBox(&window);
    list->SetBounds(0, 0, 200, 300);
    list->SetMask("*.bmp");
    list->SetDirectory(directory.string());
    window.show();
    RunUntil([] { return false; }, 0.3);

    std::atomic<bool> stop = false;
    std::atomic<int> added = 0;
    std::thread writer([&] {
        const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
        auto next = std::chrono::steady_clock::now();
        while (!stop) {
            Touch(directory / ("new " + std::to_string(added) + ".bmp"));
            ++added;
            next += step;
            std::this_thread::sleep_until(next);
        }
    });
    HoldMeter meter;
    const double before = ThreadSeconds();
    RunUntil([] { return false; }, seconds);
    const double used = ThreadSeconds() - before;
    stop = true;
    writer.join();
    const bool caughtUp = RunUntil([&] { return list->count() == files + added; }, 10);
    std::printf("busy directory: %d files shown, %d added in %.1f s; the window's thread used "
                "%.2f s of processor time, event loop held at most %.3f s%s\n",
                files, added.load(), seconds, used, meter.LongestSeconds(),
                caughtUp ? "" : "; the list did not catch up");
}

// A 256-colour bitmap of about `mebibytes` MiB whose pixels use a few entries spread over the
// table, so that the command rewrites every row.
void WriteBitmap(const std::filesystem::path& path, int mebibytes) {
    const std::uint32_t width = 4096;
    const std::uint32_t height = static_cast<std::uint32_t>(mebibytes) * 256;
    const std::uint32_t table = 256 * 4;
    const std::uint32_t pixels = width * height;
    std::vector<unsigned char> header(54 + table, 0);
    const auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            header[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
    };
    header[0] = 'B';
    header[1] = 'M';
    put(2, 54 + table + pixels, 4);
    put(10, 54 + table, 4);
    put(14, 40, 4);
    put(18, width, 4);
    put(22, height, 4);
    put(26, 1, 2);
    put(28, 8, 2);
    put(46, 256, 4);
    for (std::uint32_t entry = 0; entry < 256; ++entry)
        put(54 + entry * 4, entry * 0x010101, 4);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(header.data(), 1, header.size(), file);
    std::vector<unsigned char> row(width);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x)
            row[x] = static_cast<unsigned char>(250 - (x + y) % 5 * 40);
        std::fwrite(row.data(), 1, row.size(), file);
    }
    std::fclose(file);
}

// Counts the paints of a window and the longest time between two of them while it is asked to
// repaint every 10 ms, as a window dragged over it would.
class PaintMeter : public QObject {
public:
    explicit PaintMeter(QWidget* window) : window_(window) {
        clock_.start();
        window->installEventFilter(this);
        asking_.setInterval(10);
        QObject::connect(&asking_, &QTimer::timeout, [this] { window_->update(); });
        asking_.start();
    }
    void Start() {
        last_ = clock_.nsecsElapsed();
        longest_ = 0;
        paints_ = 0;
    }
    double LongestSeconds() const {
        return static_cast<double>(std::max(longest_, clock_.nsecsElapsed() - last_)) / 1e9;
    }
    int Paints() const { return paints_; }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (object == window_ && event->type() == QEvent::Paint) {
            const qint64 now = clock_.nsecsElapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
            ++paints_;
        }
        return false;
    }

private:
    QWidget* window_;
    QElapsedTimer clock_;
    QTimer asking_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
    int paints_ = 0;
};

void LongCommand(const std::filesystem::path& base, int mebibytes) {
    const std::filesystem::path directory = base / "long";
    std::filesystem::create_directories(directory);
    WriteBitmap(directory / "large.bmp", mebibytes);
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    kestrane::app::TMainForm window;
    std::filesystem::current_path(previous);
    window.show();
    window.FileListBox->SelectFile("large.bmp");
    RunUntil([] { return false; }, 0.2);
    // The completion box is closed as soon as it shows.
    QTimer closer;
    closer.setInterval(5);
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (QWidget* box = QApplication::activeModalWidget())
            box->close();
    });
    closer.start();
    PaintMeter meter(&window);
    meter.Start();
    QElapsedTimer clock;
    clock.start();
    window.OptimizeButton->Click();
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const double gap = meter.LongestSeconds();
    std::printf("long command: a %d MiB picture optimized in %.2f s; the window painted %d times, "
                "at most %.3f s apart\n",
                mebibytes, seconds, meter.Paints(), gap);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    int files = 50000;
    int busyFiles = 20000;
    int rate = 100;
    double seconds = 5;
    int mebibytes = 256;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&] { return i + 1 < argc ? argv[++i] : "0"; };
        if (argument == "--files")
            files = std::atoi(value());
        else if (argument == "--busy-files")
            busyFiles = std::atoi(value());
        else if (argument == "--rate")
            rate = std::max(1, std::atoi(value()));
        else if (argument == "--seconds")
            seconds = std::atof(value());
        else if (argument == "--mebibytes")
            mebibytes = std::max(1, std::atoi(value()));
        else
            base = argument;
    }
    base /= "kestrane-window-bench-" + std::to_string(::getpid());
    LargeDirectory(base, files);
    BusyDirectory(base, busyFiles, rate, seconds);
    LongCommand(base, mebibytes);
    std::filesystem::remove_all(base);
    return 0;
}
