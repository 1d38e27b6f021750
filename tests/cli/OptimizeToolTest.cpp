// The real command, run as a user runs it, on each file of a table of cases. The same table runs
// on Linux and, cross-built, on Windows (under Wine here), with the cases that only one of the
// systems has beside it.

#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"
#include "tests/support/ToolOutput.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include "tests/support/Unprivileged.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kestrane {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::ReadFileBytes;
using testing::TempDir;

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(testing::PathOf(path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

#if defined(_WIN32)
// Runs the real tool inside `dir` with `arguments` as its command line, as a Windows shell
// passes them: unsplit, and with no wildcard expanded. Standard input is the file `input` in
// `dir` when one is named, else none.
ToolRun Tool(const TempDir& dir, const std::string& arguments, const std::string& input = "") {
    const std::string out = dir.File(".out"), err = dir.File(".err");
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    const HANDLE inHandle =
        input.empty()
            ? nullptr
            : CreateFileW(testing::PathOf(dir.File(input)).c_str(), GENERIC_READ, FILE_SHARE_READ,
                          &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const auto output = [&](const std::string& path) {
        return CreateFileW(testing::PathOf(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const HANDLE outHandle = output(out);
    const HANDLE errHandle = output(err);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inHandle;
    startup.hStdOutput = outHandle;
    startup.hStdError = errHandle;
    const std::wstring tool = std::filesystem::absolute(KESTRANE_OPTIMIZE_TOOL).wstring();
    std::wstring command = L"\"" + tool + L"\" " + testing::PathOf(arguments).wstring();
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(tool.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, dir.Path().wstring().c_str(), &startup, &process);
    if (inHandle != nullptr)
        CloseHandle(inHandle);
    CloseHandle(outHandle);
    CloseHandle(errHandle);
    DWORD status = 0;
    if (started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    ToolRun run{started ? static_cast<int>(status) : -1, Slurp(out), Slurp(err)};
    std::filesystem::remove(testing::PathOf(out));
    std::filesystem::remove(testing::PathOf(err));
    return run;
}
#else
// Runs the real tool inside `dir` through bash, as the unprivileged user when `unprivileged` is
// set. `arguments` are shell words; `before` and `after` go round the tool (a pipe, a
// redirection of its standard output, which else is kept).
ToolRun Tool(const TempDir& dir, const std::string& arguments, bool unprivileged = false,
             const std::string& before = "", const std::string& after = "") {
    std::string prefix;
    if (unprivileged && geteuid() == 0)
        prefix = "setpriv --reuid=" + std::to_string(testing::UnprivilegedUid) +
                 " --regid=" + std::to_string(testing::UnprivilegedGid) + " --clear-groups ";
    const std::string out = dir.File(".out"), err = dir.File(".err"), script = dir.File(".run");
    std::ofstream(script) << "cd '" << dir.Path().string() << "' && " << before << prefix
                          << KESTRANE_OPTIMIZE_TOOL " " << arguments << " 2>'" << err << "' "
                          << (after.empty() ? ">'" + out + "'" : after) << "\n";
    const int status = std::system(("bash '" + script + "'").c_str());
    ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
    for (const std::string& path : {out, err, script})
        unlink(path.c_str());
    return run;
}
#endif

// The summary line the tool ends a batch with, the time being whatever it took: ", in 0.02 s"
// becomes ", in T s".
std::string WithoutTime(std::string text) {
    for (std::size_t at = text.find(", in "); at != std::string::npos;
         at = text.find(", in ", at + 1)) {
        const std::size_t begin = at + 5;
        std::size_t end = begin;
        while (end < text.size() &&
               (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
            ++end;
        if (end > begin && text.compare(end, 3, " s\n") == 0)
            text.replace(begin, end - begin, "T");
    }
    return text;
}

// Three used entries spread to the end of the table: a file the tool rewrites.
Bytes Picture(int colours) {
    return BitmapBuilder(9, 4)
        .Pixels([=](std::int64_t x, std::int64_t row) {
            return static_cast<std::uint8_t>(255 - (x + row) % colours);
        })
        .Build();
}

// Already as the tool leaves a file: the used entries first, nothing else in the table.
Bytes CompactPicture() {
    return BitmapBuilder(9, 4)
        .Table(BitmapBuilder::DistinctTable(3))
        .Pixels([](std::int64_t x, std::int64_t row) {
            return static_cast<std::uint8_t>((x + row) % 3);
        })
        .Build();
}

// Every entry in use: more than a table may keep.
Bytes ManyColours() {
    return BitmapBuilder(16, 16)
        .Pixels([](std::int64_t x, std::int64_t row) {
            return static_cast<std::uint8_t>(x + 16 * row);
        })
        .Build();
}

// What the tool makes of `original` in place, for comparing results written elsewhere with.
Bytes Optimized(const Bytes& original) {
    TempDir dir;
    const std::string path = dir.Write("reference.bmp", original);
    EXPECT_EQ(Tool(dir, "reference.bmp").status, 0);
    return ReadFileBytes(path);
}

#if !defined(_WIN32)
struct FileState {
    ino_t inode;
    Bytes bytes;
    timespec accessed, modified, changed;
    mode_t mode;
};

// Read without touching the access time, which is part of what the cases look at.
FileState State(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    Bytes bytes(static_cast<std::size_t>(status.st_size));
    const int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return {status.st_ino,  std::move(bytes), status.st_atim,
            status.st_mtim, status.st_ctim,   status.st_mode & 07777};
}

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Gives the file times long past, so that any save shows in them.
void MakeOld(const std::string& path) {
    const timespec times[2] = {{1000000000, 111}, {1000000500, 222}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}
#endif

TEST(OptimizeTool, ReportsEachFileOfAMixedBatchInOrderOnTheRightStream) {
    TempDir dir;
    dir.Write("b.bmp", BitmapBuilder(4, 4).BitCount(24).Build());
    dir.Write("d.txt", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '!', '!',
                        '!', '!', '!'});
    for (const char* jobs : {"--jobs 1", "--jobs=3", "-j2", ""}) {
        dir.Write("a.bmp", Picture(3));
        dir.Write("c.bmp", Picture(9));
        const ToolRun run = Tool(dir, std::string(jobs) + " a.bmp b.bmp missing.bmp c.bmp d.txt");
        EXPECT_EQ(run.status, 1) << jobs;
        EXPECT_EQ(run.out, "a.bmp: Optimaztion complete.\nc.bmp: Optimaztion complete.\n") << jobs;
        EXPECT_EQ(WithoutTime(run.err),
                  "b.bmp: Not a 256 color bitmap.\n"
                  "missing.bmp: Cannot open file missing.bmp.\n"
                  "d.txt: Bitmap image is not valid.\n"
                  "5 files: 2 optimized, 0 already compact, 2 refused, 1 failed, in T s\n")
            << jobs;
    }
}

TEST(OptimizeTool, GivesTheSameBytesAsTheCommandWithAndWithoutBevels) {
    TempDir dir;
    const Bytes original = Picture(5);
    dir.Write("plain.bmp", original);
    dir.Write("bevels.bmp", original);
    EXPECT_EQ(Tool(dir, "plain.bmp").status, 0);
    EXPECT_EQ(Tool(dir, "--bevels bevels.bmp").status, 0);
    const Bytes plain = ReadFileBytes(dir.File("plain.bmp"));
    const Bytes bevels = ReadFileBytes(dir.File("bevels.bmp"));
    ASSERT_EQ(plain.size(), original.size());
    // Entries 5 to 14 hold the shades only with the option; the pixels are the same either way.
    const std::size_t shadesBegin = 54 + 4 * 5, shadesEnd = 54 + 4 * 15;
    EXPECT_TRUE(std::all_of(plain.begin() + shadesBegin, plain.begin() + shadesEnd,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_FALSE(std::equal(plain.begin() + shadesBegin, plain.begin() + shadesEnd,
                            bevels.begin() + shadesBegin));
    EXPECT_TRUE(std::equal(plain.begin() + 1078, plain.end(), bevels.begin() + 1078));
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + shadesBegin, bevels.begin()));
}

TEST(OptimizeTool, AllCompletedExitsZero) {
    TempDir dir;
    dir.Write("a.bmp", Picture(2));
    dir.Write("b.bmp", Picture(200));
    const ToolRun run = Tool(dir, "--bevels -- a.bmp b.bmp");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "a.bmp: Optimaztion complete.\nb.bmp: Optimaztion complete.\n");
    EXPECT_EQ(WithoutTime(run.err),
              "2 files: 2 optimized, 0 already compact, 0 refused, 0 failed, in T s\n");
}

TEST(OptimizeTool, AnswersUsageErrorsWithStatusTwo) {
    TempDir dir;
    dir.Write("a.bmp", Picture(3));
    dir.Write("b.bmp", Picture(3));
    const Bytes original = ReadFileBytes(dir.File("a.bmp"));
    for (const char* arguments : {"",
                                  "--frobnicate a.bmp",
                                  "--jobs",
                                  "--jobs 0 a.bmp",
                                  "--jobs x a.bmp",
                                  "''",
                                  "a.bmp ''",
                                  "- a.bmp",
                                  "-o",
                                  "-o out.bmp a.bmp b.bmp",
                                  "-o '' a.bmp",
                                  "-r -o out.bmp .",
                                  "--check -o out.bmp a.bmp",
                                  "--check --dir out a.bmp",
                                  "-o out.bmp --dir out a.bmp",
                                  "--dir out /",
                                  "--dir out -",
                                  "--dir '' a.bmp",
                                  "-q -v a.bmp",
                                  "--json -",
                                  "--json -o - a.bmp"}) {
#if defined(_WIN32)
        // An empty word is written "" there.
        std::string words = arguments;
        for (std::size_t at = words.find("''"); at != std::string::npos; at = words.find("''"))
            words.replace(at, 2, "\"\"");
        const ToolRun run = Tool(dir, words);
#else
        const ToolRun run = Tool(dir, arguments);
#endif
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_EQ(run.err.rfind("kestrane-optimize: ", 0), 0u) << arguments << "\n" << run.err;
        EXPECT_NE(run.err.find("\nUsage: kestrane-optimize"), std::string::npos) << arguments;
        EXPECT_EQ(run.out, "") << arguments;
        EXPECT_EQ(ReadFileBytes(dir.File("a.bmp")), original) << arguments;
        EXPECT_FALSE(std::filesystem::exists(dir.File("out.bmp"))) << arguments;
        EXPECT_FALSE(std::filesystem::exists(dir.File("out"))) << arguments;
    }
}

// Every refusal of the arguments is said in the tool's own words, the name of a file quoted as
// in the lines of a batch, and a flag takes no value: nothing is written on any of them.
TEST(OptimizeTool, SaysEachUsageErrorInItsOwnWords) {
    TempDir dir;
    dir.Write("a.bmp", Picture(3));
    const Bytes original = ReadFileBytes(dir.File("a.bmp"));
    const struct {
        const char* arguments;
        const char* said; // the first line, after "kestrane-optimize: "
    } cases[] = {
        {"", "no file given"},
        {"--frobnicate a.bmp", "unknown option '--frobnicate'"},
        {"-x a.bmp", "unknown option '-x'"},
        {"--check=no a.bmp", "--check takes no value"},
        {"--bevels=1 a.bmp", "--bevels takes no value"},
        {"--help=foo", "--help takes no value"},
        {"--output", "--output needs a file name"},
        {"a.bmp -o", "-o needs a file name"},
        {"--dir", "--dir needs a directory name"},
        {"--jobs", "--jobs needs a whole number of at least 1"},
        {"--jobs=", "--jobs needs a whole number of at least 1"},
        {"-j x a.bmp", "-j needs a whole number of at least 1"},
        {"-j 1.5 a.bmp", "-j needs a whole number of at least 1"},
        {"--jobs=-2 a.bmp", "--jobs needs a whole number of at least 1"},
        {"-qv a.bmp", "--quiet and --verbose do not go together"},
        {"$'a\\nb.bmp' -", "'-' (standard input) must be the only FILE"},
    };
    for (const auto& c : cases) {
        const ToolRun run = Tool(dir, c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments;
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
                  std::string("kestrane-optimize: ") + c.said)
            << c.arguments;
        EXPECT_EQ(run.out, "") << c.arguments;
        EXPECT_EQ(ReadFileBytes(dir.File("a.bmp")), original) << c.arguments;
    }
}

// The ways of writing an option that GNU tools take: joined values, bundled flags, "--".
TEST(OptimizeTool, TakesOptionsWrittenAsGnuToolsTakeThem) {
    const struct {
        const char* arguments;
        const char* out;
    } cases[] = {
        {"--jobs=2 a.bmp", "a.bmp: Optimaztion complete.\n"},
        {"-j2 a.bmp", "a.bmp: Optimaztion complete.\n"},
        {"-vj 2 a.bmp",
         "a.bmp: Optimaztion complete. (used entries: 3 of 256, highest 255; after: 3; bytes "
         "changed)\n"},
        {"--output=out.bmp a.bmp", "a.bmp: Optimaztion complete.\n"},
        {"-oout.bmp a.bmp", "a.bmp: Optimaztion complete.\n"},
        {"-qo out.bmp a.bmp", ""},
        {"-- -a.bmp", "-a.bmp: Optimaztion complete.\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.Write("a.bmp", Picture(3));
        dir.Write("-a.bmp", Picture(3));
        const ToolRun run = Tool(dir, c.arguments);
        EXPECT_EQ(run.status, 0) << c.arguments << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << c.arguments;
    }
}

// A refused file keeps its line but, with --ignore-refused, does not fail the run; a file that
// fails, or with --check would change, still does.
TEST(OptimizeTool, IgnoreRefusedPassesOverFilesTheToolDoesNotTake) {
    const struct {
        const char* arguments;
        int status;
        const char* err;
    } cases[] = {
        {"spread.bmp true.bmp", 1, "true.bmp: Not a 256 color bitmap.\n"},
        {"--ignore-refused spread.bmp true.bmp text.bmp", 0,
         "true.bmp: Not a 256 color bitmap.\ntext.bmp: Bitmap image is not valid.\n"},
        {"-q --ignore-refused spread.bmp true.bmp", 0, "true.bmp: Not a 256 color bitmap.\n"},
        {"--check --ignore-refused compact.bmp true.bmp", 0, "true.bmp: Not a 256 color bitmap.\n"},
        {"--check --ignore-refused spread.bmp true.bmp", 1, "true.bmp: Not a 256 color bitmap.\n"},
        {"--ignore-refused compact.bmp missing.bmp", 1,
         "missing.bmp: Cannot open file missing.bmp.\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.Write("spread.bmp", Picture(3));
        dir.Write("compact.bmp", CompactPicture());
        dir.Write("true.bmp", BitmapBuilder(4, 4).BitCount(24).Build());
        dir.Write("text.bmp", Bytes(60, 'x'));
        const ToolRun run = Tool(dir, c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments;
        EXPECT_EQ(testing::WithoutSummary(run.err), c.err) << c.arguments;
    }
}

TEST(OptimizeTool, HelpListsEveryOptionAndVersionSaysWhichOne) {
    TempDir dir;
    for (const char* arguments : {"--help", "-h", "--help a.bmp"}) {
        const ToolRun help = Tool(dir, arguments);
        EXPECT_EQ(help.status, 0) << arguments;
        EXPECT_EQ(help.out.rfind("Usage: kestrane-optimize", 0), 0u) << arguments;
        for (const char* option : {"--bevels", "-j, --jobs N", "--check", "-o, --output FILE",
                                   "--dir DIR", "-r, --recursive", "-p, --preserve", "-q, --quiet",
                                   "-v, --verbose", "--json", "--version", "-h, --help"})
            EXPECT_NE(help.out.find(option), std::string::npos) << option;
        // Every line fits a terminal of 80 columns.
        std::istringstream lines(help.out);
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 79u) << line;
    }
    const ToolRun version = Tool(dir, "--version");
    EXPECT_EQ(version.status, 0);
    // The name, and a version of three numbers.
    const std::string name = "kestrane-optimize ";
    EXPECT_EQ(version.out.rfind(name, 0), 0u) << version.out;
    EXPECT_TRUE(version.out.ends_with("\n")) << version.out;
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '.'), 2) << version.out;
    EXPECT_TRUE(std::all_of(version.out.begin() + static_cast<std::ptrdiff_t>(name.size()),
                            version.out.end() - 1,
                            [](char c) { return c == '.' || (c >= '0' && c <= '9'); }))
        << version.out;
}

// Names are UTF-8 to the program on Linux, UTF-16 on Windows: a name with characters of no ANSI
// code page must come through both ways, in the file opened and in the lines printed.
TEST(OptimizeTool, TakesAndPrintsNamesOutsideAnyCodePage) {
    TempDir dir;
    const std::string name = "\u03A9mega-\u0436\u0443\u043A-\U0001F600.bmp";
    const Bytes original = Picture(3);
    const std::string path = dir.Write(name, original);
    const ToolRun run = Tool(dir, "\"" + name + "\" \"\u0436-missing.bmp\"");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, name + ": Optimaztion complete.\n");
    EXPECT_EQ(testing::WithoutSummary(run.err),
              "\u0436-missing.bmp: Cannot open file \u0436-missing.bmp.\n");
    EXPECT_NE(ReadFileBytes(path), original);
    EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{name});
}

// The shell expands the pattern on Linux; on Windows, where no shell does, the command does,
// ignoring case and leaving directories out.
TEST(OptimizeTool, OptimizesTheFilesAPatternNames) {
    TempDir dir;
    dir.Write("a.bmp", Picture(3));
    dir.Write("b.bmp", Picture(4));
    const Bytes text = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't',
                        'u', 'r', 'e', '!', '!', '!', '!', '!', '!'};
    dir.Write("c.txt", text);
#if defined(_WIN32)
    dir.Write("D.BMP", Picture(5));
    std::filesystem::create_directory(dir.Path() / "e.bmp");
    const ToolRun run = Tool(dir, "--jobs 2 *.bmp ?.txt");
    EXPECT_EQ(run.out, "a.bmp: Optimaztion complete.\nb.bmp: Optimaztion complete.\n"
                       "D.BMP: Optimaztion complete.\n");
#else
    const ToolRun run = Tool(dir, "--jobs 2 *.bmp ?.txt");
    EXPECT_EQ(run.out, "a.bmp: Optimaztion complete.\nb.bmp: Optimaztion complete.\n");
#endif
    EXPECT_EQ(testing::WithoutSummary(run.err), "c.txt: Bitmap image is not valid.\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ReadFileBytes(dir.File("c.txt")), text);
    // A pattern that matches nothing is a name like any other.
    const ToolRun none = Tool(dir, "*.gif");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "*.gif: Cannot open file *.gif.\n");
}

#if defined(_WIN32)
// The names in a directory (its path ending in a separator), read by a call that takes a path of
// any length.
std::vector<std::string> LongDirectoryNames(const std::string& directory) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(testing::PathOf(directory + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::string name = testing::TextOf(found.cFileName);
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(OptimizeTool, SavesAPictureDeeperThanTheOldLimitOfPaths) {
    TempDir dir;
    const Bytes spread = Picture(3);
    const Bytes expected = Optimized(spread);
    // Six folders of 50 characters: more than 300 from the current directory on.
    std::vector<std::string> folders;
    for (char letter = 'a'; letter < 'g'; ++letter)
        folders.push_back(std::string(50, letter));
    std::string deep, slashed;
    for (const std::string& folder : folders)
        deep += folder + "\\", slashed += folder + "/";
    // Made and looked at in the form that any call takes at any length.
    const std::string whole = "\\\\?\\" + dir.File(deep);
    std::string made = "\\\\?\\" + testing::TextOf(dir.Path());
    for (const std::string& folder : folders)
        ASSERT_TRUE(CreateDirectoryW(testing::PathOf(made += "\\" + folder).c_str(), nullptr));
    const struct {
        std::string arguments;
        std::string line;
    } cases[] = {
        {"-r .", ".\\" + deep + "x.bmp: Optimaztion complete.\n"},
        {"-r " + slashed, deep + "x.bmp: Optimaztion complete.\n"},
        {deep + "x.bmp", deep + "x.bmp: Optimaztion complete.\n"},
        {slashed + "x.bmp", slashed + "x.bmp: Optimaztion complete.\n"},
        {deep + "*.BMP", deep + "x.bmp: Optimaztion complete.\n"},
        {dir.File(deep + "x.bmp"), dir.File(deep + "x.bmp") + ": Optimaztion complete.\n"},
    };
    for (const auto& c : cases) {
        testing::WriteFileBytes(whole + "x.bmp", spread);
        const ToolRun run = Tool(dir, c.arguments);
        EXPECT_EQ(run.status, 0) << c.arguments << "\n" << run.err;
        EXPECT_EQ(run.out, c.line);
        EXPECT_EQ(ReadFileBytes(whole + "x.bmp"), expected) << c.arguments;
        EXPECT_EQ(LongDirectoryNames(whole), std::vector<std::string>{"x.bmp"}) << c.arguments;
    }
    // What the temporary directory's own removal cannot reach.
    DeleteFileW(testing::PathOf(whole + "x.bmp").c_str());
    std::string path = whole.substr(0, whole.size() - 1);
    for (std::size_t level = folders.size(); level > 0; --level) {
        EXPECT_TRUE(RemoveDirectoryW(testing::PathOf(path).c_str()));
        path.resize(path.size() - folders[level - 1].size() - 1);
    }
}

// Sends a console's control event to the process as the system does: on a thread of its own that
// runs the handlers the process has set.
bool SendControl(HANDLE process, DWORD event) {
    const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
    if (routine == nullptr)
        return false;
    const HANDLE thread = CreateRemoteThread(process, nullptr, 0, routine,
                                             reinterpret_cast<void*>(DWORD_PTR{event}), 0, nullptr);
    if (thread == nullptr)
        return false;
    CloseHandle(thread);
    return true;
}

TEST(OptimizeTool, AConsoleEventEndsTheBatchOnceTheFilesUnderWayAreSaved) {
    const struct {
        const char* what;
        DWORD event;
    } cases[] = {
        {"Ctrl-C", CTRL_C_EVENT},
        {"Ctrl-Break", CTRL_BREAK_EVENT},
        {"the console window closed", CTRL_CLOSE_EVENT},
        {"logging off", CTRL_LOGOFF_EVENT},
        {"shutting down", CTRL_SHUTDOWN_EVENT},
    };
    const Bytes spread = Picture(3);
    const Bytes expected = Optimized(spread);
    constexpr int Files = 400;
    for (const auto& c : cases) {
        TempDir dir, elsewhere;
        std::vector<std::string> names;
        for (int i = 0; i < Files; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%03d.bmp", i);
            names.push_back(name);
            dir.Write(name, spread);
        }
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        HANDLE readOut = nullptr, writeOut = nullptr;
        ASSERT_TRUE(CreatePipe(&readOut, &writeOut, &inherited, 0));
        SetHandleInformation(readOut, HANDLE_FLAG_INHERIT, 0);
        const HANDLE errHandle =
            CreateFileW(testing::PathOf(elsewhere.File("err")).c_str(), GENERIC_WRITE,
                        FILE_SHARE_READ, &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeOut;
        startup.hStdError = errHandle;
        const std::wstring tool = std::filesystem::absolute(KESTRANE_OPTIMIZE_TOOL).wstring();
        std::wstring command = L"\"" + tool + L"\" -j 4 *.bmp";
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessW(tool.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   dir.Path().wstring().c_str(), &startup, &process));
        CloseHandle(writeOut);
        CloseHandle(errHandle);
        // Once the first file is saved, the others are under way or waiting.
        std::string out;
        bool sent = false;
        for (;;) {
            char buffer[4096];
            DWORD got = 0;
            if (!ReadFile(readOut, buffer, sizeof buffer, &got, nullptr) || got == 0)
                break;
            out.append(buffer, got);
            if (!sent && out.find('\n') != std::string::npos)
                sent = SendControl(process.hProcess, c.event);
        }
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD status = 0;
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        CloseHandle(readOut);
        EXPECT_TRUE(sent) << c.what;
        EXPECT_EQ(status, 0xC000013Au) << c.what;

        // Every file is whole, as it was or as saved, and each saved one has its line.
        int saved = 0;
        for (const std::string& name : names) {
            const Bytes bytes = ReadFileBytes(dir.File(name));
            EXPECT_TRUE(bytes == spread || bytes == expected) << c.what << ": " << name;
            if (bytes == expected) {
                ++saved;
                EXPECT_NE(out.find(name + ": Optimaztion complete.\n"), std::string::npos)
                    << c.what << ": " << name;
            }
        }
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), saved) << c.what;
        EXPECT_LT(saved, Files) << c.what << ": no new file is started";
        EXPECT_EQ(testing::DirectoryNames(dir.Path()), names) << c.what << ": nothing is left";
    }
}

TEST(OptimizeTool, AConsoleEventEndsAReadOfStandardInput) {
    const struct {
        const char* what;
        DWORD event;
    } cases[] = {
        {"Ctrl-C", CTRL_C_EVENT},
        {"Ctrl-Break", CTRL_BREAK_EVENT},
        {"the console window closed", CTRL_CLOSE_EVENT},
    };
    const Bytes spread = Picture(3);
    for (const auto& c : cases) {
        TempDir dir, scratch;
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        HANDLE readIn = nullptr, writeIn = nullptr;
        ASSERT_TRUE(CreatePipe(&readIn, &writeIn, &inherited, 0));
        SetHandleInformation(writeIn, HANDLE_FLAG_INHERIT, 0);
        const auto output = [&](const std::string& name) {
            return CreateFileW(testing::PathOf(dir.File(name)).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ, &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        };
        const HANDLE outHandle = output("out"), errHandle = output("err");
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = readIn;
        startup.hStdOutput = outHandle;
        startup.hStdError = errHandle;
        // The scratch directory for the input goes where it can be seen.
        std::wstring environment;
        for (const wchar_t* name : {L"TEMP=", L"TMP="})
            environment += name + scratch.Path().wstring() + L'\0';
        environment += L"SystemRoot=C:\\windows";
        environment += L'\0';
        const std::wstring tool = std::filesystem::absolute(KESTRANE_OPTIMIZE_TOOL).wstring();
        std::wstring command = L"\"" + tool + L"\" -";
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessW(tool.c_str(), command.data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT, environment.data(),
                                   dir.Path().wstring().c_str(), &startup, &process));
        CloseHandle(outHandle);
        CloseHandle(errHandle);
        // Half a picture, and the rest never: once the program has taken the half, it waits
        // for more.
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(writeIn, spread.data(), static_cast<DWORD>(spread.size() / 2),
                              &written, nullptr));
        DWORD waiting = 1;
        for (int look = 0; look < 2000 && waiting != 0; ++look) {
            Sleep(5);
            ASSERT_TRUE(PeekNamedPipe(readIn, nullptr, 0, nullptr, &waiting, nullptr));
        }
        EXPECT_EQ(waiting, 0u) << c.what;
        EXPECT_TRUE(SendControl(process.hProcess, c.event)) << c.what;
        // Well past the few seconds a closed window is given.
        const bool ended = WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0;
        if (!ended)
            TerminateProcess(process.hProcess, 1);
        DWORD status = 0;
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        CloseHandle(readIn);
        CloseHandle(writeIn);
        EXPECT_TRUE(ended) << c.what << ": still reading";
        EXPECT_EQ(status, 0xC000013Au) << c.what;
        EXPECT_EQ(Slurp(dir.File("out")), "") << c.what;
        EXPECT_EQ(testing::DirectoryNames(scratch.Path()), std::vector<std::string>{})
            << c.what << ": nothing is left";
    }
}

TEST(OptimizeTool, LeavesAReadOnlyFileAlone) {
    TempDir dir;
    const Bytes original = Picture(4);
    const std::string path = dir.Write("locked.bmp", original);
    ASSERT_TRUE(SetFileAttributesW(testing::PathOf(path).c_str(), FILE_ATTRIBUTE_READONLY));
    const ToolRun run = Tool(dir, "locked.bmp");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "locked.bmp: Cannot create file locked.bmp.\n");
    EXPECT_EQ(ReadFileBytes(path), original);
    EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"locked.bmp"});
    SetFileAttributesW(testing::PathOf(path).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Another program that has the file open: one that may write it keeps the command from opening
// it at all; one that only reads it lets the command load it and write the whole new version,
// and then keeps that from taking the file's place, the save failing at its last step, which
// says so (naming the program where the system can tell which). Either way the file is as it
// was and nothing is left beside it.
TEST(OptimizeTool, LeavesAFileThatAnotherProgramHoldsAlone) {
    struct Case {
        const char* what;
        DWORD access;
        DWORD share;
        const char* message;
    };
    const Case cases[] = {
        {"held for writing", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
         "held.bmp: Cannot open file held.bmp.\n"},
        {"held for reading", GENERIC_READ, FILE_SHARE_READ,
         "held.bmp: Cannot save file held.bmp, another program has it open.\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const Bytes original = Picture(4);
        const std::string path = dir.Write("held.bmp", original);
        const HANDLE other = CreateFileW(testing::PathOf(path).c_str(), c.access, c.share, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE) << c.what;
        const ToolRun run = Tool(dir, "held.bmp");
        CloseHandle(other);
        EXPECT_EQ(run.status, 1) << c.what;
        // The program's name, where the system tells it, in brackets after "another program".
        std::string err = run.err;
        if (const std::size_t named = err.find("another program ("); named != std::string::npos)
            err.erase(named + 15, err.find(") has", named) + 1 - (named + 15));
        EXPECT_EQ(err, c.message) << c.what;
        EXPECT_EQ(ReadFileBytes(path), original) << c.what;
        EXPECT_EQ(testing::DirectoryNames(dir.Path()), std::vector<std::string>{"held.bmp"})
            << c.what;
    }
}

// The options on real files, as on the other system; times have a case of their own below.
TEST(OptimizeTool, EachOptionWorksOnRealFilesOnWindowsToo) {
    const Bytes spread = Picture(3);
    const Bytes expected = Optimized(spread);
    struct Case {
        const char* arguments;
        int status;
        const char* out;
        const char* err;
        bool spreadRewritten;
        const char* output; // a file the run writes besides, from spread.bmp
    };
    const Case cases[] = {
        {"--check spread.bmp", 1, "spread.bmp: Would be optimized.\n", "", false, ""},
        {"--check compact.bmp", 0, "compact.bmp: Already compact.\n", "", false, ""},
        {"-q spread.bmp compact.bmp", 0, "", "", true, ""},
        {"--quiet --check spread.bmp compact.bmp", 1, "spread.bmp: Would be optimized.\n", "",
         false, ""},
        {"-q missing.bmp compact.bmp", 1, "", "missing.bmp: Cannot open file missing.bmp.\n", false,
         ""},
        {"-o out.bmp spread.bmp", 0, "spread.bmp: Optimaztion complete.\n", "", false, "out.bmp"},
        {"--output=sub/../out.bmp spread.bmp", 0, "spread.bmp: Optimaztion complete.\n", "", false,
         "out.bmp"},
        {"--dir out spread.bmp", 0, "spread.bmp: Optimaztion complete.\n", "", false,
         "out/spread.bmp"},
        {"--dir out\\deeper .\\spread.bmp", 0, ".\\spread.bmp: Optimaztion complete.\n", "", false,
         "out/deeper/spread.bmp"},
        // Every byte as it is, not a line end turned into two.
        {"-o - spread.bmp", 0, "", "spread.bmp: Optimaztion complete.\n", false, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::filesystem::create_directory(dir.Path() / "sub");
        const std::string spreadPath = dir.Write("spread.bmp", spread);
        const std::string compactPath = dir.Write("compact.bmp", CompactPicture());

        const ToolRun run = Tool(dir, c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.err;
        if (std::string(c.arguments).starts_with("-o -"))
            EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), expected) << c.arguments;
        else
            EXPECT_EQ(run.out, c.out) << c.arguments;
        EXPECT_EQ(WithoutTime(run.err), c.err) << c.arguments;
        EXPECT_EQ(ReadFileBytes(spreadPath), c.spreadRewritten ? expected : spread) << c.arguments;
        EXPECT_EQ(ReadFileBytes(compactPath), CompactPicture()) << c.arguments;
        if (*c.output != '\0') {
            EXPECT_EQ(ReadFileBytes(dir.File(c.output)), expected) << c.arguments;
        }
        EXPECT_EQ(testing::DirectoryNames(dir.Path()).size(), 3u + (*c.output != '\0' ? 1u : 0u))
            << c.arguments;
    }
}

// The last access and last write of a file, in the system's own ticks.
std::pair<std::uint64_t, std::uint64_t> Times(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(GetFileAttributesExW(testing::PathOf(path).c_str(), GetFileExInfoStandard, &data))
        << path;
    const auto ticks = [](const FILETIME& time) {
        return std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
    };
    return {ticks(data.ftLastAccessTime), ticks(data.ftLastWriteTime)};
}

// Gives the file times long past, so that any save shows in them.
void MakeOld(const std::string& path) {
    const HANDLE file = CreateFileW(testing::PathOf(path).c_str(), FILE_WRITE_ATTRIBUTES, 0,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    const FILETIME accessed{0x11111111, 0x01c00000}, modified{0x22222222, 0x01c00000};
    EXPECT_TRUE(SetFileTime(file, nullptr, &accessed, &modified));
    CloseHandle(file);
}

TEST(OptimizeTool, PreserveKeepsTheTimesOnWindowsToo) {
    const Bytes spread = Picture(3);
    const Bytes expected = Optimized(spread);
    struct Case {
        const char* arguments;
        const char* written; // where the result is
        bool timesKept;
    };
    const Case cases[] = {
        {"spread.bmp", "spread.bmp", false},
        {"-p spread.bmp", "spread.bmp", true},
        {"-p -o out.bmp spread.bmp", "out.bmp", true},
        {"--preserve --dir out spread.bmp", "out/spread.bmp", true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string spreadPath = dir.Write("spread.bmp", spread);
        MakeOld(spreadPath);
        const auto before = Times(spreadPath);
        const ToolRun run = Tool(dir, c.arguments);
        EXPECT_EQ(run.status, 0) << c.arguments << "\n" << run.err;
        // Before the bytes are read, which may set the access time.
        EXPECT_EQ(Times(dir.File(c.written)) == before, c.timesKept) << c.arguments;
        EXPECT_EQ(ReadFileBytes(dir.File(c.written)), expected) << c.arguments;
    }
}

void Hide(const std::string& path) {
    ASSERT_TRUE(SetFileAttributesW(testing::PathOf(path).c_str(), FILE_ATTRIBUTE_HIDDEN)) << path;
}

TEST(OptimizeTool, DirMirrorsATreeWalkedInSortedOrderOnWindowsToo) {
    TempDir dir;
    const Bytes spread = Picture(3);
    const Bytes expected = Optimized(spread);
    const char* inputs[] = {"art/a.bmp", "art/B.BMP", "art/a/x.Bmp", "top.bmp",
                            "art/gr\xc3\xbcn.bmp"};
    for (const char* directory : {"art", "art/a", "art/.dotted", "art/secret"})
        std::filesystem::create_directory(dir.Path() / directory);
    for (const char* input : inputs)
        dir.Write(input, spread);
    // Not picked up: names with a dot first, entries with the hidden attribute, other extensions.
    dir.Write("art/.dotted/c.bmp", spread);
    dir.Write("art/.dot.bmp", spread);
    dir.Write("art/secret/s.bmp", spread);
    Hide(dir.File("art/secret"));
    Hide(dir.Write("art/shy.bmp", spread));
    dir.Write("art/notes.txt", spread);

    for (const char* jobs : {"-j1", "-j4"}) {
        std::filesystem::remove_all(dir.Path() / "out");
        const ToolRun run = Tool(dir, std::string(jobs) + " -r --dir out art top.bmp");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "art\\B.BMP: Optimaztion complete.\n"
                           "art\\a\\x.Bmp: Optimaztion complete.\n"
                           "art\\a.bmp: Optimaztion complete.\n"
                           "art\\gr\xc3\xbcn.bmp: Optimaztion complete.\n"
                           "top.bmp: Optimaztion complete.\n");
        EXPECT_EQ(WithoutTime(run.err),
                  "5 files: 5 optimized, 0 already compact, 0 refused, 0 failed, in T s\n");
        for (const char* input : inputs) {
            EXPECT_EQ(ReadFileBytes(dir.File(input)), spread) << input;
            EXPECT_EQ(ReadFileBytes(dir.File(std::string("out/") + input)), expected) << input;
        }
        EXPECT_EQ(testing::DirectoryNames(dir.Path() / "out/art"),
                  (std::vector<std::string>{"B.BMP", "a", "a.bmp", "gr\xc3\xbcn.bmp"}));
    }
    // The results are not taken for inputs on the next run, nor while they are being made.
    for (int run = 0; run < 2; ++run) {
        const ToolRun again = Tool(dir, "-q -r --dir art\\out art");
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(testing::DirectoryNames(dir.Path() / "art/out/art"),
                  (std::vector<std::string>{"B.BMP", "a", "a.bmp", "gr\xc3\xbcn.bmp"}));
    }
    const ToolRun plain = Tool(dir, "art");
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err, "art: Cannot open file art.\n");
}

// A folder quoted with its last backslash, as the console completes its name, is that folder,
// wherever it stands on the command line.
TEST(OptimizeTool, TakesAFolderQuotedWithItsLastBackslash) {
    TempDir dir;
    const Bytes spread = Picture(3);
    const Bytes expected = Optimized(spread);
    std::filesystem::create_directories(dir.Path() / "My Pictures" / "inner");
    const std::string walked = "My Pictures\\a.bmp: Optimaztion complete.\n"
                               "My Pictures\\inner\\b.bmp: Optimaztion complete.\n";
    const struct {
        std::string arguments;
        std::string out;
        std::string results; // where the optimized files are, or "" in place
    } cases[] = {
        {"-r \"My Pictures\\\"", walked, ""},
        {"-r \"My Pictures\\\" top.bmp", walked + "top.bmp: Optimaztion complete.\n", ""},
        {"-r --dir \"out\\\" \"My Pictures\\\"", walked, "out/"},
    };
    for (const auto& c : cases) {
        for (const char* input : {"My Pictures/a.bmp", "My Pictures/inner/b.bmp", "top.bmp"})
            dir.Write(input, spread);
        const ToolRun run = Tool(dir, c.arguments);
        EXPECT_EQ(run.status, 0) << c.arguments << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << c.arguments;
        for (const char* input : {"My Pictures/a.bmp", "My Pictures/inner/b.bmp"})
            EXPECT_EQ(ReadFileBytes(dir.File(c.results + input)), expected)
                << c.arguments << ": " << input;
    }
}

// A folder named with its last separator is the folder, also where --dir compares the inputs with
// it: named as the place of the results too, it is the folder walked, a usage error that says so,
// and nothing is done.
TEST(OptimizeTool, DirSeesAFolderNamedWithItsLastSeparatorOnWindowsToo) {
    TempDir dir;
    std::filesystem::create_directories(dir.Path() / "My Pictures" / "inner");
    const Bytes spread = Picture(3);
    dir.Write("My Pictures/a.bmp", spread);
    for (const char* arguments : {
             "-r --dir art art",
             "-r --dir art\\ art",
             "-r --dir art art\\",
             "-r --dir art/ art",
             "-r --dir \"My Pictures\\\" \"My Pictures\\\"",
             "-r --dir \"My Pictures\" \"My Pictures\\\\\"",
         }) {
        std::filesystem::create_directory(dir.Path() / "art");
        const ToolRun run = Tool(dir, arguments);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_TRUE(run.out.empty() &&
                    run.err.find(", the directory the results go to, which is never walked\n") !=
                        std::string::npos)
            << arguments << "\n"
            << run.out << run.err;
        EXPECT_EQ(ReadFileBytes(dir.File("My Pictures/a.bmp")), spread) << arguments;
        EXPECT_EQ(testing::DirectoryNames(dir.Path() / "art"), std::vector<std::string>{})
            << arguments;
    }
}

TEST(OptimizeTool, JsonLinesCarryEachFileOnWindowsToo) {
    TempDir dir;
    dir.Write("spread.bmp", Picture(3));
    dir.Write("gr\xc3\xbcn.bmp", CompactPicture());
    dir.Write("many.bmp", ManyColours());
    const ToolRun run = Tool(dir, "--json spread.bmp gr\xc3\xbcn.bmp many.bmp missing.bmp");
    EXPECT_EQ(run.status, 1);
    std::istringstream lines(run.out);
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);)
        seen.push_back(line);
    ASSERT_EQ(seen.size(), 4u) << run.out;
    const std::pair<const char*, const char*> expected[] = {
        {"\"file\":\"spread.bmp\"", "\"outcome\":\"optimized\""},
        {"\"file\":\"gr\xc3\xbcn.bmp\"", "\"outcome\":\"unchanged\""},
        {"\"file\":\"many.bmp\"", "\"outcome\":\"refused\""},
        {"\"file\":\"missing.bmp\"", "\"outcome\":\"failed\""},
    };
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i].starts_with('{') && seen[i].ends_with('}')) << seen[i];
        EXPECT_NE(seen[i].find(expected[i].first), std::string::npos) << seen[i];
        EXPECT_NE(seen[i].find(expected[i].second), std::string::npos) << seen[i];
    }
}

TEST(OptimizeTool, StandardInputRoundTripsOnWindowsToo) {
    TempDir dir;
    const Bytes spread = Picture(3);
    const Bytes expected = Optimized(spread);
    dir.Write("spread.bmp", spread);
    dir.Write("true.bmp", BitmapBuilder(4, 4).BitCount(24).Build());

    const ToolRun piped = Tool(dir, "-", "spread.bmp");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "-: Optimaztion complete.\n");
    EXPECT_EQ(Bytes(piped.out.begin(), piped.out.end()), expected);

    const ToolRun check = Tool(dir, "--check -", "spread.bmp");
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "-: Would be optimized.\n");

    const ToolRun toFile = Tool(dir, "-o fromstdin.bmp -", "spread.bmp");
    EXPECT_EQ(toFile.status, 0);
    EXPECT_EQ(toFile.out, "-: Optimaztion complete.\n");
    EXPECT_EQ(ReadFileBytes(dir.File("fromstdin.bmp")), expected);

    const ToolRun refused = Tool(dir, "-", "true.bmp");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "-: Not a 256 color bitmap.\n");
    EXPECT_EQ(testing::DirectoryNames(dir.Path()),
              (std::vector<std::string>{"fromstdin.bmp", "spread.bmp", "true.bmp"}));
}

// A run that ended without clearing up (killed) left a scratch directory whose lock the system
// removed with the run: the next run through standard input removes it, with only the names a
// run makes in it, and leaves one whose lock is held, and one of someone else's, alone.
TEST(OptimizeTool, TheNextRunRemovesWhatAKilledRunLeftOnWindowsToo) {
    TempDir dir, temporary;
    dir.Write("spread.bmp", Picture(3));
    const std::filesystem::path killed = temporary.Path() / "kestrane-1234";
    const std::filesystem::path living = temporary.Path() / "kestrane-5678";
    const std::filesystem::path other = temporary.Path() / "kestrane-7777";
    for (const auto& directory : {killed, living, other})
        std::filesystem::create_directory(directory);
    testing::WriteFileBytes(testing::TextOf(killed / "standard-input.bmp"), Picture(3));
    testing::WriteFileBytes(testing::TextOf(living / "standard-input.bmp"), Picture(3));
    testing::WriteFileBytes(testing::TextOf(other / "notes.txt"), {'k', 'e', 'e', 'p'});
    const HANDLE lock = CreateFileW((living / ".lock").c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);

    // The temporary directory the tool takes is the one TMP names.
    wchar_t before[MAX_PATH + 1] = {};
    const DWORD had = GetEnvironmentVariableW(L"TMP", before, MAX_PATH + 1);
    SetEnvironmentVariableW(L"TMP", temporary.Path().c_str());
    const ToolRun run = Tool(dir, "--check -", "spread.bmp");
    SetEnvironmentVariableW(L"TMP", had > 0 ? before : nullptr);
    EXPECT_EQ(run.out, "-: Would be optimized.\n");

    // The run's own is gone too, its lock first.
    EXPECT_EQ(testing::DirectoryNames(temporary.Path()),
              (std::vector<std::string>{"kestrane-5678", "kestrane-7777"}));
    EXPECT_EQ(testing::DirectoryNames(living),
              (std::vector<std::string>{".lock", "standard-input.bmp"}));
    EXPECT_EQ(testing::DirectoryNames(other), std::vector<std::string>{"notes.txt"});
    CloseHandle(lock);
    std::filesystem::remove_all(living);
}
#else
TEST(OptimizeTool, LeavesAWriteProtectedFileAloneForAnUnprivilegedUser) {
    TempDir dir;
    const Bytes original = Picture(4);
    const std::string path = dir.Write("locked.bmp", original);
    chmod(dir.Path().c_str(), 0777);
    chmod(path.c_str(), 0444);
    const ToolRun run = Tool(dir, "locked.bmp", /*unprivileged=*/true);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "locked.bmp: Cannot create file locked.bmp.\n");
    EXPECT_EQ(ReadFileBytes(path), original);
}

// Root runs the tool on another user's picture in a shared sticky directory, where that user has
// put a symbolic link to a file of root's in the picture's place.
TEST(OptimizeTool, DoesNotFollowAnotherUsersLinkInASharedStickyDirectory) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give files other owners";
    TempDir dir;
    chmod(dir.Path().c_str(), 0755);
    const Bytes secret = Picture(6);
    const std::string secretPath = dir.Write("secret.bmp", secret);
    chmod(secretPath.c_str(), 0600);
    std::filesystem::create_directory(dir.Path() / "shared");
    chmod(dir.File("shared").c_str(), 01777);
    const std::string link = dir.File("shared/pic.bmp");
    ASSERT_EQ(symlink(secretPath.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid), 0);

    const ToolRun run = Tool(dir, "shared/pic.bmp");

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "shared/pic.bmp: Cannot open file shared/pic.bmp.\n");
    EXPECT_EQ(ReadFileBytes(secretPath), secret);
    // Root's own link there is followed, as everywhere.
    ASSERT_EQ(lchown(link.c_str(), 0, 0), 0);
    EXPECT_EQ(Tool(dir, "shared/pic.bmp").status, 0);
    EXPECT_NE(ReadFileBytes(secretPath), secret);
}

// A user's writable picture in a directory the user may not write is written in place from a
// recovery copy in the user's cache directory, found from HOME. What another user has put on
// that directory's path is not followed nor written into.
TEST(OptimizeTool, KeepsTheRecoveryCopyInTheUsersOwnCacheDirectoryOnly) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give files other owners";
    constexpr uid_t Other = 4242;
    const Bytes original = Picture(5);
    const struct {
        const char* what;
        // Given the cache directory's path, plants what the other user left there.
        std::function<void(const std::filesystem::path& cache)> plant;
        const char* err;
    } cases[] = {
        {"nothing planted", [](const std::filesystem::path&) {}, ""},
        {"the program's directory a link to the other user's",
         [](const std::filesystem::path& cache) {
             std::filesystem::create_directories(cache.parent_path() / "theirs");
             chmod((cache.parent_path() / "theirs").c_str(), 0777);
             std::filesystem::create_directories(cache);
             chmod(cache.c_str(), 01777);
             std::filesystem::create_directory_symlink(cache.parent_path() / "theirs",
                                                       cache / "kestrane");
             lchown((cache / "kestrane").c_str(), Other, Other);
         },
         "art/picture.bmp: Cannot create file art/picture.bmp.\n"},
        {"the recovery directory the other user's",
         [](const std::filesystem::path& cache) {
             std::filesystem::create_directories(cache / "kestrane" / "recovery");
             chmod(cache.c_str(), 01777);
             chmod((cache / "kestrane").c_str(), 0777);
             chmod((cache / "kestrane" / "recovery").c_str(), 0777);
             chown((cache / "kestrane" / "recovery").c_str(), Other, Other);
         },
         "art/picture.bmp: Cannot create file art/picture.bmp.\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        chmod(dir.Path().c_str(), 0755);
        const std::filesystem::path home = dir.Path() / "home";
        std::filesystem::create_directory(home);
        chown(home.c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid);
        c.plant(home / ".cache");
        std::filesystem::create_directory(dir.Path() / "art");
        const std::string path = dir.Write("art/picture.bmp", original);
        chown(path.c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid);
        chown(dir.File("art").c_str(), testing::UnprivilegedUid, testing::UnprivilegedGid);
        chmod(dir.File("art").c_str(), 0555);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);

        const ToolRun run = Tool(dir, "art/picture.bmp", /*unprivileged=*/true,
                                 "env -u XDG_CACHE_HOME HOME='" + home.string() + "' ");

        const std::string what = c.what;
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << what;
        EXPECT_EQ(run.err, c.err) << what;
        if (std::string(c.err).empty()) {
            EXPECT_EQ(run.status, 0) << what;
            EXPECT_NE(ReadFileBytes(path), original) << what;
            const std::filesystem::path recovery = home / ".cache" / "kestrane" / "recovery";
            struct stat status {};
            ASSERT_EQ(stat(recovery.c_str(), &status), 0) << what;
            EXPECT_EQ(status.st_uid, testing::UnprivilegedUid) << what;
            EXPECT_EQ(status.st_mode & 07777, 0700u) << what;
            EXPECT_TRUE(std::filesystem::is_empty(recovery)) << what;
        } else {
            EXPECT_EQ(run.status, 1) << what;
            EXPECT_EQ(ReadFileBytes(path), original) << what;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
                EXPECT_FALSE(entry.is_regular_file()) << what << ": " << entry.path();
            if (std::filesystem::exists(home / "theirs")) {
                EXPECT_TRUE(std::filesystem::is_empty(home / "theirs")) << what;
            }
        }
        chmod(dir.File("art").c_str(), 0755);
    }
}

// What a case expects of the two files every case starts with, "spread.bmp" (which a run
// rewrites) and "compact.bmp" (which it leaves as it is), and of an output file.
struct OptionCase {
    const char* arguments;
    int status;
    const char* out;
    const char* err; // the time in a summary as "T"
    bool spreadRewritten;
    bool timesKept;          // of the file rewritten, or of the output
    const char* output = ""; // a file the run writes besides, from spread.bmp
};

TEST(OptimizeTool, EachOptionAndTheUsefulPairsOnRealFiles) {
    const Bytes spread = Picture(3);
    const Bytes expected = Optimized(spread);
    const OptionCase cases[] = {
        {"spread.bmp", 0, "spread.bmp: Optimaztion complete.\n", "", true, false},
        {"-p spread.bmp", 0, "spread.bmp: Optimaztion complete.\n", "", true, true},
        {"--preserve --jobs 1 spread.bmp", 0, "spread.bmp: Optimaztion complete.\n", "", true,
         true},
        {"compact.bmp", 0, "compact.bmp: Optimaztion complete.\n", "", false, false},
        {"--check spread.bmp", 1, "spread.bmp: Would be optimized.\n", "", false, false},
        {"--check compact.bmp", 0, "compact.bmp: Already compact.\n", "", false, false},
        {"--check spread.bmp compact.bmp", 1,
         "spread.bmp: Would be optimized.\ncompact.bmp: Already compact.\n",
         "2 files: 1 would be optimized, 1 already compact, 0 refused, 0 failed, in T s\n", false,
         false},
        {"--check compact.bmp compact.bmp", 0,
         "compact.bmp: Already compact.\ncompact.bmp: Already compact.\n",
         "2 files: 0 would be optimized, 2 already compact, 0 refused, 0 failed, in T s\n", false,
         false},
        {"--check missing.bmp compact.bmp", 1, "compact.bmp: Already compact.\n",
         "missing.bmp: Cannot open file missing.bmp.\n"
         "2 files: 0 would be optimized, 1 already compact, 0 refused, 1 failed, in T s\n",
         false, false},
        {"-q spread.bmp compact.bmp", 0, "", "", true, false},
        {"--quiet --check spread.bmp compact.bmp", 1, "spread.bmp: Would be optimized.\n", "",
         false, false},
        {"-q --check compact.bmp compact.bmp", 0, "", "", false, false},
        {"-q missing.bmp compact.bmp", 1, "", "missing.bmp: Cannot open file missing.bmp.\n", false,
         false},
        {"-v compact.bmp", 0,
         "compact.bmp: Optimaztion complete. (used entries: 3 of 3, highest 2; after: 3; bytes "
         "unchanged)\n",
         "", false, false},
        {"--verbose spread.bmp", 0,
         "spread.bmp: Optimaztion complete. (used entries: 3 of 256, highest 255; after: 3; bytes "
         "changed)\n",
         "", true, false},
        {"-v --check --bevels spread.bmp", 1,
         "spread.bmp: Would be optimized. (used entries: 3 of 256, highest 255; after: 9; bytes "
         "would change)\n",
         "", false, false},
        {"-v --check spread.bmp", 1,
         "spread.bmp: Would be optimized. (used entries: 3 of 256, highest 255; after: 3; bytes "
         "would change)\n",
         "", false, false},
        {"-o out.bmp spread.bmp", 0, "spread.bmp: Optimaztion complete.\n", "", false, false,
         "out.bmp"},
        {"-p -o out.bmp spread.bmp", 0, "spread.bmp: Optimaztion complete.\n", "", false, true,
         "out.bmp"},
        {"--output=sub/../out.bmp spread.bmp", 0, "spread.bmp: Optimaztion complete.\n", "", false,
         false, "out.bmp"},
        {"-o compact.bmp spread.bmp", 0, "spread.bmp: Optimaztion complete.\n", "", false, false,
         "compact.bmp"},
        {"--dir out spread.bmp", 0, "spread.bmp: Optimaztion complete.\n", "", false, false,
         "out/spread.bmp"},
        {"-p --dir out/deeper ./spread.bmp", 0, "./spread.bmp: Optimaztion complete.\n", "", false,
         true, "out/deeper/spread.bmp"},
        {"-o - spread.bmp", 0, "", "spread.bmp: Optimaztion complete.\n", false, false, ""},
    };
    for (const OptionCase& c : cases) {
        TempDir dir;
        mkdir(dir.File("sub").c_str(), 0755);
        const std::string spreadPath = dir.Write("spread.bmp", spread);
        const std::string compactPath = dir.Write("compact.bmp", CompactPicture());
        chmod(spreadPath.c_str(), 0640);
        MakeOld(spreadPath);
        MakeOld(compactPath);
        const FileState spreadBefore = State(spreadPath);
        const FileState compactBefore = State(compactPath);

        const ToolRun run = Tool(dir, c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.err;
        if (std::string(c.arguments).starts_with("-o -"))
            EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), expected) << c.arguments;
        else
            EXPECT_EQ(run.out, c.out) << c.arguments;
        EXPECT_EQ(WithoutTime(run.err), c.err) << c.arguments;

        const FileState spreadAfter = State(spreadPath);
        if (c.spreadRewritten) {
            EXPECT_EQ(spreadAfter.bytes, expected) << c.arguments;
            EXPECT_EQ(spreadAfter.mode, 0640u) << c.arguments;
            EXPECT_EQ(SameTime(spreadAfter.modified, spreadBefore.modified) &&
                          SameTime(spreadAfter.accessed, spreadBefore.accessed),
                      c.timesKept)
                << c.arguments;
        } else {
            // Not a byte, not the inode, not a time: nothing was written at all.
            EXPECT_EQ(spreadAfter.bytes, spread) << c.arguments;
            EXPECT_EQ(spreadAfter.inode, spreadBefore.inode) << c.arguments;
            EXPECT_TRUE(SameTime(spreadAfter.modified, spreadBefore.modified)) << c.arguments;
            EXPECT_TRUE(SameTime(spreadAfter.changed, spreadBefore.changed)) << c.arguments;
        }
        if (std::string(c.output) != "compact.bmp") {
            const FileState compactAfter = State(compactPath);
            EXPECT_EQ(compactAfter.bytes, compactBefore.bytes) << c.arguments;
            EXPECT_EQ(compactAfter.inode, compactBefore.inode) << c.arguments;
            EXPECT_TRUE(SameTime(compactAfter.modified, compactBefore.modified)) << c.arguments;
            EXPECT_TRUE(SameTime(compactAfter.changed, compactBefore.changed)) << c.arguments;
        }
        if (*c.output != '\0') {
            const FileState output = State(dir.File(c.output));
            EXPECT_EQ(output.bytes, expected) << c.arguments;
            EXPECT_EQ(output.mode, 0640u) << c.arguments;
            EXPECT_EQ(SameTime(output.modified, spreadBefore.modified) &&
                          SameTime(output.accessed, spreadBefore.accessed),
                      c.timesKept)
                << c.arguments;
        }
        EXPECT_EQ(testing::DirectoryNames(dir.Path()).size(),
                  2u + 1u +
                      (std::string(c.output).find('/') != std::string::npos ||
                               std::string(c.output) == "out.bmp"
                           ? 1u
                           : 0u))
            << c.arguments;
    }
}

// --dir takes inputs from anywhere: one outside the current directory keeps its path without
// the leading '/' or '../', and two different inputs that would meet in one result are refused
// before anything is written. No directory is left for an input that was refused.
TEST(OptimizeTool, DirPlacesInputsFromAnywhereUnderIt) {
    const Bytes spread = Picture(3);
    const Bytes expected = Optimized(spread);
    TempDir dir;
    const std::string absolute = dir.Path().string();
    const std::string placedAbsolute = absolute.substr(1); // without its root
    const struct {
        std::string arguments;
        int status;
        std::vector<std::string> written; // under work/out
        std::string err;                  // the first line
    } cases[] = {
        {"--dir out art/a.bmp", 0, {"art/a.bmp"}, ""},
        {"--dir out ../up.bmp", 0, {"up.bmp"}, ""},
        {"--dir out ../../../../../../../../.." + absolute + "/up.bmp",
         0,
         {placedAbsolute + "/up.bmp"},
         ""},
        {"--dir out ./art/../../up.bmp art/a.bmp", 0, {"art/a.bmp", "up.bmp"}, ""},
        {"--dir out " + absolute + "/up.bmp", 0, {placedAbsolute + "/up.bmp"}, ""},
        {"--dir=out " + absolute + "/work/art/a.bmp", 0, {"art/a.bmp"}, ""},
        {"-r --dir out ../art", 0, {"art/b.bmp"}, ""},
        {"-r --dir out .", 1, {"art/a.bmp"}, "./deep/er/true.bmp: Not a 256 color bitmap."},
        // One file named three ways is not two inputs meeting (one at a time: a batch that saves
        // the same file twice at once is another matter).
        {"-j1 -r --dir out art/ art ../work/art", 0, {"art/a.bmp"}, ""},
        {"--dir out art/a.bmp ../art/a.bmp",
         2,
         {},
         "kestrane-optimize: --dir: 'art/a.bmp' and '../art/a.bmp' would both be written to "
         "'out/art/a.bmp'"},
        {"-r --dir out ../art art/b.bmp",
         2,
         {},
         "kestrane-optimize: --dir: '../art' and 'art/b.bmp' would both be written to "
         "'out/art/b.bmp'"},
        {"--dir out ..",
         2,
         {},
         "kestrane-optimize: --dir: '..' leaves no name for its result under 'out'"},
        {"--dir out deep/er/true.bmp", 1, {}, "deep/er/true.bmp: Not a 256 color bitmap."},
        // One result where another needs a directory, in either order, or a directory walked.
        {"--dir out ../deep deep/er/true.bmp",
         2,
         {},
         "kestrane-optimize: --dir: '../deep' would be written to 'out/deep', which "
         "'deep/er/true.bmp' needs as a directory"},
        {"--dir out deep/er/true.bmp ../deep",
         2,
         {},
         "kestrane-optimize: --dir: '../deep' would be written to 'out/deep', which "
         "'deep/er/true.bmp' needs as a directory"},
        // The directory the results go to is never walked, so naming it walks nothing.
        {"-r --dir art ../work/art/",
         2,
         {},
         "kestrane-optimize: --dir: '../work/art/' is 'art', the directory the results go to, "
         "which is never walked"},
        {"-r --dir out deep/er ../deep",
         2,
         {},
         "kestrane-optimize: --dir: '../deep' would be written to 'out/deep', which 'deep/er' "
         "needs as a directory"},
    };
    for (const auto& c : cases) {
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            std::filesystem::remove_all(entry.path());
        for (const char* directory : {"work", "work/art", "work/deep", "work/deep/er", "art"})
            ASSERT_EQ(mkdir(dir.File(directory).c_str(), 0755), 0);
        dir.Write("up.bmp", spread);
        dir.Write("deep", spread);
        dir.Write("art/b.bmp", spread);
        dir.Write("work/art/a.bmp", spread);
        dir.Write("work/deep/er/true.bmp", BitmapBuilder(4, 4).BitCount(24).Build());
        const ToolRun run = Tool(dir, c.arguments, false, "cd work && ");
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.err;
        const std::string err = testing::WithoutSummary(run.err);
        EXPECT_EQ(err.substr(0, err.find('\n')), c.err) << c.arguments;
        std::vector<std::string> written;
        if (std::filesystem::exists(dir.Path() / "work/out"))
            for (const auto& entry :
                 std::filesystem::recursive_directory_iterator(dir.Path() / "work/out"))
                if (!entry.is_directory()) {
                    written.push_back(entry.path().lexically_relative(dir.Path() / "work/out"));
                    EXPECT_EQ(ReadFileBytes(entry.path().string()), expected) << c.arguments;
                }
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, c.written) << c.arguments;
        // Only the results' own directories: none made for a refused file, nor on a usage error.
        if (c.written.empty()) {
            EXPECT_FALSE(std::filesystem::exists(dir.Path() / "work/out")) << c.arguments;
        }
        EXPECT_FALSE(std::filesystem::exists(dir.Path() / "work/out/deep")) << c.arguments;
        EXPECT_EQ(ReadFileBytes(dir.File("work/art/a.bmp")), spread) << c.arguments;
    }
}

// A walk from above the current directory finds files under it, which keep their path from here,
// beside others, which keep theirs without the "../": two of them may meet, and the later one is
// then not written, whatever the number of jobs.
TEST(OptimizeTool, DirWritesNoResultOverAnotherFoundByTheSameWalk) {
    TempDir dir;
    const Bytes spread = Picture(3), other = Picture(5);
    for (const char* directory : {"art", "work", "work/art"})
        ASSERT_EQ(mkdir(dir.File(directory).c_str(), 0755), 0);
    dir.Write("art/x.bmp", spread);
    dir.Write("work/art/x.bmp", other);
    for (const char* jobs : {"-j1", "-j4"}) {
        std::filesystem::remove_all(dir.Path() / "work/out");
        const ToolRun run = Tool(dir, std::string(jobs) + " -r --dir out ..", false, "cd work && ");
        EXPECT_EQ(run.status, 1) << jobs;
        EXPECT_EQ(run.out, "../art/x.bmp: Optimaztion complete.\n") << jobs;
        EXPECT_EQ(testing::WithoutSummary(run.err),
                  "../work/art/x.bmp: Not written: out/art/x.bmp holds the result of "
                  "../art/x.bmp.\n")
            << jobs;
        EXPECT_EQ(ReadFileBytes(dir.File("work/out/art/x.bmp")), Optimized(spread)) << jobs;
        EXPECT_EQ(ReadFileBytes(dir.File("work/art/x.bmp")), other) << jobs;
    }
}

// A result that would take the place of another input, given or walked, is a usage error: the
// input would be lost before or while it is read.
TEST(OptimizeTool, DirWritesNoResultOverAnInput) {
    TempDir dir;
    const Bytes spread = Picture(3), other = Picture(5);
    for (const char* directory : {"sub", "sub/inner", "inner"})
        ASSERT_EQ(mkdir(dir.File(directory).c_str(), 0755), 0);
    const struct {
        const char* arguments;
        const char* err;
    } cases[] = {
        {"--dir sub b.bmp sub/b.bmp",
         "kestrane-optimize: --dir: the result of 'b.bmp' would be written over 'sub/b.bmp', "
         "which is an input"},
        {"--dir sub sub/b.bmp ./b.bmp",
         "kestrane-optimize: --dir: the result of './b.bmp' would be written over 'sub/b.bmp', "
         "which is an input"},
        {"-r --dir sub inner/b.bmp sub/inner",
         "kestrane-optimize: --dir: the result of 'inner/b.bmp' would be written to "
         "'sub/inner/b.bmp', inside 'sub/inner', which is walked as an input"},
        // The results of a directory walked, where an input lies or is walked.
        {"-r --dir sub . sub/inner",
         "kestrane-optimize: --dir: the results of '.' would be written under 'sub', where "
         "'sub/inner' lies, which is an input"},
        {"-r --dir sub inner sub/inner/b.bmp",
         "kestrane-optimize: --dir: the results of 'inner' would be written under 'sub/inner', "
         "where 'sub/inner/b.bmp' lies, which is an input"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir.Path() / "sub/sub");
        dir.Write("b.bmp", spread);
        dir.Write("sub/b.bmp", other);
        dir.Write("inner/b.bmp", spread);
        dir.Write("sub/inner/b.bmp", other);
        const ToolRun run = Tool(dir, c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments;
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.err) << c.arguments;
        EXPECT_EQ(ReadFileBytes(dir.File("sub/b.bmp")), other) << c.arguments;
        EXPECT_EQ(ReadFileBytes(dir.File("sub/inner/b.bmp")), other) << c.arguments;
        EXPECT_FALSE(std::filesystem::exists(dir.Path() / "sub/sub")) << c.arguments;
    }
}

#if !defined(_WIN32)
// A symbolic link to a picture that a walk meets is followed, as when it is named: the file it
// leads to is saved, wherever it lies, and the directory the walk read is the link's own.
TEST(OptimizeTool, WalkFollowsALinkToAPictureInAnotherDirectory) {
    TempDir dir;
    const Bytes spread = Picture(3), other = Picture(5);
    for (const char* directory : {"art", "elsewhere"})
        ASSERT_EQ(mkdir(dir.File(directory).c_str(), 0755), 0);
    const struct {
        const char* link;
        const char* to;
        const char* target;
    } cases[] = {
        {"art/far.bmp", "../elsewhere/e.bmp", "elsewhere/e.bmp"},
        {"art/near.bmp", "n.bmp", "art/n.bmp"},
        {"art/deep.bmp", "../elsewhere/../elsewhere/d.bmp", "elsewhere/d.bmp"},
    };
    for (const auto& c : cases) {
        dir.Write(c.target, other);
        ASSERT_EQ(symlink(c.to, dir.File(c.link).c_str()), 0) << c.link;
    }
    for (const char* jobs : {"-j1", "-j4"}) {
        for (const auto& c : cases)
            dir.Write(c.target, other);
        const ToolRun run = Tool(dir, std::string(jobs) + " -q -r art");
        EXPECT_EQ(run.status, 0) << jobs << "\n" << run.err;
        EXPECT_EQ(run.err, "") << jobs;
        for (const auto& c : cases) {
            EXPECT_EQ(ReadFileBytes(dir.File(c.target)), Optimized(other)) << jobs << " " << c.link;
            struct stat link {};
            EXPECT_EQ(lstat(dir.File(c.link).c_str(), &link), 0);
            EXPECT_TRUE(S_ISLNK(link.st_mode)) << jobs << " " << c.link;
        }
    }
}

// Standard output that is the very file read (opened by the shell for reading and writing, or
// for appending, by any of its names) is refused before a byte is written to it, as cat refuses
// an input that is its output: the picture would go into the file read, outside the save.
TEST(OptimizeTool, StandardOutputThatIsTheFileReadIsRefused) {
    TempDir dir;
    const Bytes spread = Picture(3);
    const struct {
        const char* arguments;
        const char* after; // standard output's redirection
        const char* err;
    } cases[] = {
        {"-o - a.bmp", "1<>a.bmp", "a.bmp: Cannot write standard output.\n"},
        {"-o - a.bmp", ">>a.bmp", "a.bmp: Cannot write standard output.\n"},
        {"-o - ./a.bmp", "1<>b.bmp", "./a.bmp: Cannot write standard output.\n"},
        {"- <a.bmp", "1<>a.bmp", "-: Cannot write standard output.\n"},
        {"- <b.bmp", ">>a.bmp", "-: Cannot write standard output.\n"},
    };
    for (const auto& c : cases) {
        unlink(dir.File("b.bmp").c_str());
        dir.Write("a.bmp", spread);
        ASSERT_EQ(link(dir.File("a.bmp").c_str(), dir.File("b.bmp").c_str()), 0);
        const ToolRun run = Tool(dir, c.arguments, false, "", c.after);
        EXPECT_EQ(run.status, 1) << c.arguments << " " << c.after;
        EXPECT_EQ(run.err, c.err) << c.arguments << " " << c.after;
        EXPECT_EQ(ReadFileBytes(dir.File("a.bmp")), spread) << c.arguments << " " << c.after;
    }
    // Standard output on another file, or appending to another, is written as ever.
    dir.Write("c.bmp", {});
    const ToolRun other = Tool(dir, "-o - a.bmp", false, "", ">>c.bmp");
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(ReadFileBytes(dir.File("c.bmp")), Optimized(spread));
    EXPECT_EQ(ReadFileBytes(dir.File("a.bmp")), spread);
}

// A result whose place already holds another input under another name (a hard link of it, a
// link to it) is a usage error as well: writing it would put one picture in the other's file,
// while the other is being worked on. A result that is its own input is that input's own save.
TEST(OptimizeTool, DirWritesNoResultOverAnInputByAnotherName) {
    TempDir dir;
    const Bytes spread = Picture(3), other = Picture(5);
    const struct {
        const char* arguments;
        const char* result; // made before the run, as a link to `to`
        const char* to;
        bool hard;
        int status;
        const char* err;
    } cases[] = {
        {"--dir out a.bmp b.bmp", "out/a.bmp", "b.bmp", true, 2,
         "kestrane-optimize: --dir: the result of 'a.bmp' would be written to 'out/a.bmp', "
         "which is 'b.bmp', an input"},
        {"--dir out a.bmp sub/b.bmp", "out/a.bmp", "../sub/b.bmp", false, 2,
         "kestrane-optimize: --dir: the result of 'a.bmp' would be written to 'out/a.bmp', "
         "which is 'sub/b.bmp', an input"},
        {"-j4 --dir out b.bmp a.bmp", "out/b.bmp", "a.bmp", true, 2,
         "kestrane-optimize: --dir: the result of 'b.bmp' would be written to 'out/b.bmp', "
         "which is 'a.bmp', an input"},
        // Its own file under another name: saved in place, as without --dir.
        {"--dir out a.bmp b.bmp", "out/a.bmp", "a.bmp", true, 0, ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir.Path() / "out");
        std::filesystem::remove_all(dir.Path() / "sub");
        for (const char* directory : {"out", "sub"})
            ASSERT_EQ(mkdir(dir.File(directory).c_str(), 0755), 0);
        dir.Write("a.bmp", spread);
        dir.Write("b.bmp", other);
        dir.Write("sub/b.bmp", other);
        if (c.hard) {
            ASSERT_EQ(link(dir.File(c.to).c_str(), dir.File(c.result).c_str()), 0) << c.arguments;
        } else {
            ASSERT_EQ(symlink(c.to, dir.File(c.result).c_str()), 0) << c.arguments;
        }
        const ToolRun run = Tool(dir, c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.err;
        if (c.status == 2) {
            EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.err) << c.arguments;
            EXPECT_EQ(ReadFileBytes(dir.File("a.bmp")), spread) << c.arguments;
        } else {
            EXPECT_EQ(ReadFileBytes(dir.File("a.bmp")), Optimized(spread)) << c.arguments;
        }
        EXPECT_EQ(ReadFileBytes(dir.File("b.bmp")), other) << c.arguments;
        EXPECT_EQ(ReadFileBytes(dir.File("sub/b.bmp")), other) << c.arguments;
    }
}
#endif

TEST(OptimizeTool, DirMirrorsATreeWalkedInSortedOrder) {
    TempDir dir;
    const Bytes spread = Picture(3);
    const Bytes expected = Optimized(spread);
    const char* inputs[] = {"art/a.bmp", "art/B.BMP", "art/a/x.Bmp", "art/a/sub/deep.bmp",
                            "top.bmp"};
    for (const char* directory : {"art", "art/a", "art/a/sub", "art/.hidden", "elsewhere"})
        ASSERT_EQ(mkdir(dir.File(directory).c_str(), 0755), 0);
    for (const char* input : inputs)
        dir.Write(input, spread);
    chmod(dir.File("art/B.BMP").c_str(), 0600);
    // Not picked up: a hidden one, other extensions, and what lies behind a link to a directory.
    dir.Write("art/.hidden/c.bmp", spread);
    dir.Write("art/.dot.bmp", spread);
    dir.Write("art/notes.txt", spread);
    dir.Write("art/bmp", spread);
    dir.Write("elsewhere/linked.bmp", spread);
    ASSERT_EQ(symlink("../elsewhere", dir.File("art/link").c_str()), 0);

    for (const char* jobs : {"-j1", "-j4"}) {
        std::filesystem::remove_all(dir.File("out"));
        const ToolRun run = Tool(dir, std::string(jobs) + " -r --dir out art top.bmp");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "art/B.BMP: Optimaztion complete.\n"
                           "art/a/sub/deep.bmp: Optimaztion complete.\n"
                           "art/a/x.Bmp: Optimaztion complete.\n"
                           "art/a.bmp: Optimaztion complete.\n"
                           "top.bmp: Optimaztion complete.\n");
        EXPECT_EQ(WithoutTime(run.err),
                  "5 files: 5 optimized, 0 already compact, 0 refused, 0 failed, in T s\n");
        for (const char* input : inputs) {
            EXPECT_EQ(ReadFileBytes(dir.File(input)), spread) << input;
            const FileState output = State(dir.File(std::string("out/") + input));
            EXPECT_EQ(output.bytes, expected) << input;
            EXPECT_EQ(output.mode, State(dir.File(input)).mode) << input;
        }
        EXPECT_EQ(testing::DirectoryNames(dir.Path() / "out"),
                  (std::vector<std::string>{"art", "top.bmp"}));
        EXPECT_EQ(testing::DirectoryNames(dir.Path() / "out/art"),
                  (std::vector<std::string>{"B.BMP", "a", "a.bmp"}));
    }
    // The results are not taken for inputs on the next run, nor while they are being made.
    for (int run = 0; run < 2; ++run) {
        const ToolRun again = Tool(dir, "-q -r --dir art/out art");
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(testing::DirectoryNames(dir.Path() / "art/out/art"),
                  (std::vector<std::string>{"B.BMP", "a", "a.bmp"}));
    }
    // Without -r a directory is a file that cannot be opened, as before.
    const ToolRun plain = Tool(dir, "art");
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err, "art: Cannot open file art.\n");
}

TEST(OptimizeTool, StandardInputRoundTripsThroughAPipe) {
    TempDir dir;
    const Bytes spread = Picture(3);
    const Bytes expected = Optimized(spread);
    dir.Write("spread.bmp", spread);
    dir.Write("true.bmp", BitmapBuilder(4, 4).BitCount(24).Build());

    const ToolRun piped = Tool(dir, "-", false, "cat spread.bmp | ", "| cat >piped.bmp");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "-: Optimaztion complete.\n");
    EXPECT_EQ(ReadFileBytes(dir.File("piped.bmp")), expected);

    const ToolRun twice = Tool(dir, "--check -", false, "cat piped.bmp | ");
    EXPECT_EQ(twice.status, 0);
    EXPECT_EQ(twice.out, "-: Already compact.\n");

    const ToolRun check = Tool(dir, "--check - <spread.bmp");
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "-: Would be optimized.\n");

    const ToolRun toFile = Tool(dir, "-o fromstdin.bmp - <spread.bmp");
    EXPECT_EQ(toFile.status, 0);
    EXPECT_EQ(toFile.out, "-: Optimaztion complete.\n");
    EXPECT_EQ(ReadFileBytes(dir.File("fromstdin.bmp")), expected);

    // A refused picture gives nothing on standard output.
    const ToolRun refused = Tool(dir, "- <true.bmp");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "-: Not a 256 color bitmap.\n");
    EXPECT_EQ(testing::DirectoryNames(dir.Path()),
              (std::vector<std::string>{"fromstdin.bmp", "piped.bmp", "spread.bmp", "true.bmp"}));
}

TEST(OptimizeTool, QuotesANameWithControlCharactersAsOneLine) {
    TempDir dir;
    const struct {
        std::string name;
        const char* shown;
    } cases[] = {
        {"a\nb.bmp", "'a'$'\\n''b.bmp'"},
        {"\ttab.bmp", "''$'\\t''tab.bmp'"},
        {"it's\x01.bmp", "'it'\\''s'$'\\001''.bmp'"},
        {"end\r", "'end'$'\\r'"},
        {"plain name's.bmp", "plain name's.bmp"},
        // A control character of the upper half (here the terminal's one-byte CSI) and bytes
        // that are no UTF-8 are shown as their bytes too; other UTF-8 stays as it is.
        {"c1\xc2\x9b"
         "31m.bmp",
         "'c1'$'\\302\\233''31m.bmp'"},
        {"x\x9b"
         "31m.bmp",
         "'x'$'\\233''31m.bmp'"},
        {"caf\xe9.bmp", "'caf'$'\\351''.bmp'"},
        {"\xc0\xaf.bmp", "''$'\\300\\257''.bmp'"},
        {"gr\xc3\xbcn \xe2\x82\xac.bmp", "gr\xc3\xbcn \xe2\x82\xac.bmp"},
    };
    for (const auto& c : cases) {
        dir.Write(c.name, Picture(3));
        // The name reaches the tool through the shell as $'...' too.
        std::string word = "$'";
        for (const char ch : c.name) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(ch));
            word += escaped;
        }
        word += "'";
        const ToolRun run = Tool(dir, word);
        EXPECT_EQ(run.status, 0) << c.shown;
        EXPECT_EQ(run.out, std::string(c.shown) + ": Optimaztion complete.\n");
        // What is shown, pasted back into the shell, names the file.
        if (c.shown != c.name) {
            const ToolRun again = Tool(dir, std::string("--check ") + c.shown);
            EXPECT_EQ(again.out, std::string(c.shown) + ": Already compact.\n");
        }
    }
}

// A name inside a message is quoted as in the prefix, so that a file still takes one line.
// A directory for the results that cannot be made is why its file cannot be created. A save
// that failed changed no bytes: what it found is told as a check tells it.
TEST(OptimizeTool, DirSaysWhyADirectoryForTheResultsCouldNotBeMade) {
    TempDir dir;
    chmod(dir.Path().c_str(), 0777);
    chmod(dir.Write("a.bmp", Picture(3)).c_str(), 0644);
    ASSERT_EQ(mkdir(dir.File("shut").c_str(), 0555), 0);
    const struct {
        const char* directory;
        const char* err;
    } cases[] = {
        {"shut/out", "a.bmp: Cannot create file shut/out/a.bmp. (used entries: 3 of 256, "
                     "highest 255; after: 3; bytes would change; Permission denied, making "
                     "the directory shut/out)\n"},
        // Its name quoted there too, so that the line stays one.
        {"$'shut/new\\nline'",
         "a.bmp: Cannot create file 'shut/new'$'\\n''line/a.bmp'. (used entries: 3 of 256, "
         "highest 255; after: 3; bytes would change; Permission denied, making the "
         "directory 'shut/new'$'\\n''line')\n"},
    };
    for (const auto& c : cases) {
        const ToolRun run =
            Tool(dir, std::string("-v --dir ") + c.directory + " a.bmp", /*unprivileged=*/true);
        EXPECT_EQ(run.status, 1) << c.directory;
        EXPECT_EQ(run.err, c.err) << c.directory;
    }
}

TEST(OptimizeTool, QuotesANameInsideAMessageAsInThePrefix) {
    TempDir dir;
    chmod(dir.Path().c_str(), 0777);
    chmod(dir.Write("a.bmp", Picture(3)).c_str(), 0644);
    ASSERT_EQ(mkdir(dir.File("no\nway").c_str(), 0), 0);
    const struct {
        const char* arguments;
        const char* err;
    } cases[] = {
        {"$'gone\\n.bmp'", "'gone'$'\\n''.bmp': Cannot open file 'gone'$'\\n''.bmp'.\n"},
        {"$'gone\\xc2\\x9b.bmp'",
         "'gone'$'\\302\\233''.bmp': Cannot open file 'gone'$'\\302\\233''.bmp'.\n"},
        {"-o $'no\\nway/out.bmp' a.bmp", "a.bmp: Cannot create file 'no'$'\\n''way/out.bmp'.\n"},
    };
    for (const auto& c : cases) {
        const ToolRun run = Tool(dir, c.arguments, /*unprivileged=*/true);
        EXPECT_EQ(run.status, 1) << c.arguments;
        EXPECT_EQ(run.err, c.err) << c.arguments;
    }
    rmdir(dir.File("no\nway").c_str());
}

// Each line that --json writes, as Python's json module reads it: the name's bytes in hex, then
// the other fields.
std::string JsonAsPythonSeesIt(const TempDir& dir, const std::string& arguments) {
    const ToolRun run = Tool(dir, "--json " + arguments, false, "", ">'" + dir.File(".json") + "'");
    const std::string script =
        "import json, os, sys\n"
        "for line in open(sys.argv[1], 'rb'):\n"
        "    o = json.loads(line)\n"
        "    name = bytes(o['file_bytes']) if 'file_bytes' in o else os.fsencode(o['file'])\n"
        "    print(name.hex(), o['outcome'], o['message'], o['check'], o['table_entries'],\n"
        "          o['used_entries'], o['highest_used_entry'], o['entries_after'],\n"
        "          o['bytes_changed'], type(o['seconds']).__name__)\n";
    const std::string scriptPath = dir.File(".parse.py");
    std::ofstream(scriptPath) << script;
    const std::string parsed = dir.File(".parsed");
    const std::string command =
        "/usr/bin/python3 '" + scriptPath + "' '" + dir.File(".json") + "' >'" + parsed + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string text = Slurp(parsed);
    text += "status " + std::to_string(run.status) + "\n" + WithoutTime(run.err);
    for (const char* name : {".json", ".parse.py", ".parsed"})
        unlink(dir.File(name).c_str());
    return text;
}

std::string Hex(const std::string& bytes) {
    std::string hex;
    for (const char c : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        hex += pair;
    }
    return hex;
}

TEST(OptimizeTool, JsonLinesParseAndCarryNamesThatAreNotUtf8) {
    TempDir dir;
    const std::string latin1 = "caf\xe9.bmp", newline = "two\nlines.bmp", utf8 = "gr\xc3\xbcn.bmp";
    dir.Write(latin1, Picture(3));
    dir.Write(newline, CompactPicture());
    dir.Write(utf8, ManyColours());
    dir.Write("true.bmp", BitmapBuilder(4, 4).BitCount(24).Build());
    EXPECT_EQ(JsonAsPythonSeesIt(dir, "$'caf\\xe9.bmp' $'two\\nlines.bmp' $'gr\\xc3\\xbcn.bmp' "
                                      "true.bmp missing.bmp"),
              Hex(latin1) + " optimized Optimaztion complete. False 256 3 255 3 True float\n" +
                  Hex(newline) + " unchanged Optimaztion complete. False 3 3 2 3 False float\n" +
                  Hex(utf8) +
                  " refused Cannot optimize, too many unique colors. False 256 256 255 None "
                  "False float\n" +
                  Hex("true.bmp") +
                  " refused Not a 256 color bitmap. False None None None None False float\n" +
                  Hex("missing.bmp") +
                  " failed Cannot open file missing.bmp. False None None None None False float\n"
                  "status 1\n"
                  "5 files: 1 optimized, 1 already compact, 2 refused, 1 failed, in T s\n");
    EXPECT_EQ(JsonAsPythonSeesIt(dir, "--check $'caf\\xe9.bmp'"),
              Hex(latin1) + " unchanged Already compact. True 256 3 2 3 False float\nstatus 0\n");
}

} // namespace
} // namespace kestrane

namespace kestrane {
namespace {

// A file with a second link is written in place rather than replaced; it keeps its times and
// takes the input's permission bits that way too.
TEST(OptimizeTool, TimesAndPermissionBitsHoldOnTheInPlaceWayToo) {
    TempDir dir;
    const Bytes spread = Picture(3);
    const Bytes expected = Optimized(spread);
    const std::string linked = dir.Write("linked.bmp", spread);
    ASSERT_EQ(link(linked.c_str(), dir.File("other-name.bmp").c_str()), 0);
    MakeOld(linked);
    const FileState before = State(linked);
    EXPECT_EQ(Tool(dir, "-p linked.bmp").status, 0);
    const FileState after = State(linked);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.bytes, expected);
    EXPECT_TRUE(SameTime(after.modified, before.modified));
    EXPECT_TRUE(SameTime(after.accessed, before.accessed));

    const std::string input = dir.Write("input.bmp", spread);
    chmod(input.c_str(), 0640);
    const std::string output = dir.Write("output.bmp", CompactPicture());
    chmod(output.c_str(), 0606);
    ASSERT_EQ(link(output.c_str(), dir.File("output-link.bmp").c_str()), 0);
    const ino_t outputInode = State(output).inode;
    EXPECT_EQ(Tool(dir, "-o output.bmp input.bmp").status, 0);
    EXPECT_EQ(State(output).inode, outputInode);
    EXPECT_EQ(State(output).bytes, expected);
    EXPECT_EQ(State(output).mode, 0640u);
    EXPECT_EQ(State(input).bytes, spread);
}

// The design's messages as they are; -v and --json add why, in the file's or the system's terms,
// and what would make the file one the tool takes. The pictures are ImageMagick's own output.
TEST(OptimizeTool, VerboseAndJsonSayWhyAFileWasRefusedAndTheWayOut) {
    TempDir dir;
    const std::string make =
        "cd '" + dir.Path().string() +
        "' && /usr/bin/python3 -c \"from PIL import Image\n"
        "im = Image.new('P', (7, 5)); im.putpalette([i % 256 for i in range(768)])\n"
        "im.putdata([(x * 37) % 200 for x in range(35)]); im.save('in.png')\" && "
        "convert in.png -type Palette default.bmp && "
        "convert in.png -type Palette -compress RLE BMP3:rle.bmp && "
        "convert in.png -type TrueColor BMP3:true.bmp && "
        "convert in.png -type Palette -compress none BMP3:plain.bmp";
    ASSERT_EQ(std::system(make.c_str()), 0);
    mkdir(dir.File("art").c_str(), 0755);
    ASSERT_EQ(mkfifo(dir.File("pipe.bmp").c_str(), 0644), 0);
    dir.Write("short.bmp", {'B', 'M', 0, 0});
    // Indices beyond a 16-entry table, which go to entry 0.
    dir.Write("beyond.bmp", BitmapBuilder(8, 2)
                                .Table(BitmapBuilder::DistinctTable(16))
                                .Pixels([](std::int64_t x, std::int64_t) {
                                    return static_cast<std::uint8_t>(x < 5 ? x : 40 + x);
                                })
                                .Build());
    const std::string wayOut = "write it as an uncompressed 8-bit BMP with the 40-byte header, "
                               "e.g. convert in.png -type Palette -compress none BMP3:out.bmp";
    const struct {
        const char* file;
        std::string line; // with -v
    } cases[] = {
        {"default.bmp", "default.bmp: Bitmap image is not valid. (the info header is 124 bytes, "
                        "and only the 40-byte one is taken; " +
                            wayOut + ")"},
        {"rle.bmp", "rle.bmp: Compressed bitmaps not supported. (compression RLE8 (1), and only "
                    "uncompressed rows are taken; " +
                        wayOut + ")"},
        {"true.bmp", "true.bmp: Not a 256 color bitmap. (24 bits per pixel, and only 8-bit "
                     "pictures have a colour table to pack; " +
                         wayOut + ")"},
        {"short.bmp", "short.bmp: Bitmap image is not valid. (the file is 4 bytes, too short for "
                      "a BMP file)"},
        {"plain.bmp", "plain.bmp: Optimaztion complete. (used entries: 35 of 256, highest 199; "
                      "after: 35; bytes changed)"},
        {"beyond.bmp", "beyond.bmp: Optimaztion complete. (used entries: 5 of 16, highest 4; "
                       "after: 5; bytes changed; 6 pixels held indices beyond the table and went "
                       "to entry 0)"},
        {"missing.bmp", "missing.bmp: Cannot open file missing.bmp. (No such file or directory)"},
        {"art", "art: Cannot open file art. (it is a directory)"},
        {"pipe.bmp", "pipe.bmp: Cannot open file pipe.bmp. (it is not a regular file)"},
        {"/dev/null", "/dev/null: Cannot open file /dev/null. (it is not a regular file)"},
    };
    for (const auto& c : cases) {
        const ToolRun plain = Tool(dir, std::string("--check ") + c.file);
        const std::string message = c.line.substr(0, c.line.find(" ("));
        if (message.ends_with("Optimaztion complete.")) {
            EXPECT_EQ(plain.out, std::string(c.file) + ": Would be optimized.\n") << c.file;
        } else {
            // Without -v, the message alone.
            EXPECT_EQ(plain.err, message + "\n") << c.file;
        }
        const ToolRun verbose = Tool(dir, std::string("-v ") + c.file);
        EXPECT_EQ(verbose.out + verbose.err, c.line + "\n") << c.file;
    }
    // Each file's reason is its own, whatever failed before it on the same worker.
    const ToolRun batch = Tool(dir, "-v --jobs 1 missing.bmp pipe.bmp /dev/null art");
    EXPECT_EQ(WithoutTime(batch.err),
              "missing.bmp: Cannot open file missing.bmp. (No such file or directory)\n"
              "pipe.bmp: Cannot open file pipe.bmp. (it is not a regular file)\n"
              "/dev/null: Cannot open file /dev/null. (it is not a regular file)\n"
              "art: Cannot open file art. (it is a directory)\n"
              "4 files: 0 optimized, 0 already compact, 0 refused, 4 failed, in T s\n");
    const ToolRun json = Tool(dir, "--json rle.bmp missing.bmp beyond.bmp");
    EXPECT_NE(json.out.find("\"reason\":\"compression RLE8 (1), and only uncompressed rows"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"reason\":\"No such file or directory\""), std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"pixels_beyond_table\":0,\"reason\":null"), std::string::npos)
        << json.out;
}

// A 16-entry table whose pixels name 250 indices over more than 64 KiB: the check and the run
// agree, and the figures stay inside the table.
TEST(OptimizeTool, CheckAndRunAgreeOnPixelsBeyondASmallTable) {
    TempDir dir;
    dir.Write("small.bmp", BitmapBuilder(256, 300)
                               .Table(BitmapBuilder::DistinctTable(16))
                               .Pixels([](std::int64_t x, std::int64_t) {
                                   return static_cast<std::uint8_t>(x % 250 + 1);
                               })
                               .Build());
    const ToolRun check = Tool(dir, "-v --check small.bmp");
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "small.bmp: Would be optimized. (used entries: 15 of 16, highest 15; "
                         "after: 15; bytes would change)\n");
    const ToolRun run = Tool(dir, "-v small.bmp");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "small.bmp: Optimaztion complete. (used entries: 15 of 16, highest 15; "
                       "after: 15; bytes changed; 70500 pixels held indices beyond the table and "
                       "went to entry 0)\n");
    EXPECT_EQ(Tool(dir, "--check small.bmp").out, "small.bmp: Already compact.\n");
}

// Few descriptors and many jobs: the soft limit is raised to the hard one, and the files under
// way are kept to what the limit allows, so every file of the batch is optimized.
TEST(OptimizeTool, OptimizesEveryFileUnderALowDescriptorLimit) {
    TempDir dir;
    const Bytes spread = Picture(3);
    const Bytes expected = Optimized(spread);
    std::string names;
    for (int i = 0; i < 500; ++i) {
        const std::string name = "p" + std::to_string(i) + ".bmp";
        dir.Write(name, spread);
        names += " " + name;
    }
    std::ofstream(dir.File("names")) << names;
    for (const char* limit : {"ulimit -S -n 20 && ", "ulimit -n 20 && "}) {
        const ToolRun run = Tool(dir, "-q --jobs 15 $(cat names)", false, std::string(limit));
        EXPECT_EQ(run.status, 0) << limit;
        EXPECT_TRUE(run.err.empty()) << limit << "\n" << run.err.substr(0, 300);
        EXPECT_EQ(ReadFileBytes(dir.File("p0.bmp")), expected) << limit;
        EXPECT_EQ(ReadFileBytes(dir.File("p499.bmp")), expected) << limit;
        for (int i = 0; i < 500; ++i)
            dir.Write("p" + std::to_string(i) + ".bmp", spread);
    }
}

// A limit on the size of the files the process may write (`ulimit -f`) makes a write past it
// fail instead of ending the run: each file that would pass it fails by itself and is left as it
// was, with nothing beside it, in the cache or in a scratch directory, and the rest go on.
TEST(OptimizeTool, AFileSizeLimitFailsEachFileThatWouldPassItAndTheRestGoOn) {
    const Bytes small = Picture(3);
    const Bytes large = BitmapBuilder(256, 64)
                            .Pixels([](std::int64_t x, std::int64_t row) {
                                return static_cast<std::uint8_t>(255 - (x + row) % 5);
                            })
                            .Build();
    ASSERT_GT(large.size(), 16u * 1024);
    struct SizeLimitCase {
        const char* arguments;
        const char* before; // run in the directory first, with no limit
        const char* out;
        const char* err; // the time in a summary as "T"
        std::vector<std::string> left;
    };
    const SizeLimitCase cases[] = {
        {"small.bmp large.bmp",
         "",
         "small.bmp: Optimaztion complete.\n",
         "large.bmp: Stream write error.\n"
         "2 files: 1 optimized, 0 already compact, 0 refused, 1 failed, in T s\n",
         {"cache", "large.bmp", "small.bmp"}},
        {"large.bmp",
         "ln large.bmp link.bmp",
         "",
         "large.bmp: Stream write error.\n",
         {"cache", "large.bmp", "link.bmp", "small.bmp"}},
        {"-o out.bmp large.bmp",
         "",
         "",
         "large.bmp: Stream write error.\n",
         {"cache", "large.bmp", "small.bmp"}},
        {"--dir results large.bmp",
         "",
         "",
         "large.bmp: Stream write error.\n",
         {"cache", "large.bmp", "small.bmp"}},
        {"- <large.bmp",
         "",
         "",
         "-: Cannot read standard input.\n",
         {"cache", "large.bmp", "small.bmp"}},
    };
    for (const SizeLimitCase& c : cases) {
        TempDir dir;
        dir.Write("small.bmp", small);
        const std::string path = dir.Write("large.bmp", large);
        ASSERT_EQ(mkdir(dir.File("cache").c_str(), 0700), 0);
        // Standard input's scratch copy goes into the cache too, so that one look finds both.
        const std::string setUp = std::string(c.before) + (*c.before ? " && " : "") +
                                  "export XDG_CACHE_HOME='" + dir.File("cache") + "' TMPDIR='" +
                                  dir.File("cache") + "' && ulimit -f 8 && ";
        const ToolRun run = Tool(dir, c.arguments, false, setUp);
        EXPECT_EQ(run.status, 1) << c.arguments;
        EXPECT_EQ(run.out, c.out) << c.arguments;
        EXPECT_EQ(WithoutTime(run.err), c.err) << c.arguments;
        EXPECT_EQ(ReadFileBytes(path), large) << c.arguments;
        EXPECT_EQ(testing::DirectoryNames(dir.Path()), c.left) << c.arguments;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.File("cache")))
            EXPECT_TRUE(entry.is_directory() &&
                        entry.path().filename().string().rfind("kestrane-stream-", 0) != 0)
                << c.arguments << ": " << entry.path();

        const ToolRun again = Tool(dir, c.arguments);
        EXPECT_EQ(again.status, 0) << c.arguments << "\n" << again.err;
    }
}

// Many more files than may wait for their lines: each line still comes once, in the walk's order,
// on its own stream, and the summary counts them all.
TEST(OptimizeTool, AWalkOfManyFilesReportsEachOnceInOrder) {
    TempDir dir;
    const Bytes spread = Picture(3);
    const Bytes refused = BitmapBuilder(4, 4).BitCount(24).Build();
    ASSERT_EQ(mkdir(dir.File("tree").c_str(), 0755), 0);
    std::string optimized, refusals;
    constexpr int Files = 700;
    for (int i = 0; i < Files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "tree/p%04d.bmp", i);
        if (i % 7 == 3)
            refusals += std::string(name) + ": Not a 256 color bitmap.\n";
        else
            optimized += std::string(name) + ": Optimaztion complete.\n";
    }
    const std::string summary = "700 files: 600 optimized, 0 already compact, 100 refused, "
                                "0 failed, in T s\n";
    for (const char* jobs : {"--jobs 1", "--jobs 2", ""}) {
        for (int i = 0; i < Files; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "tree/p%04d.bmp", i);
            dir.Write(name, i % 7 == 3 ? refused : spread);
        }
        const ToolRun run = Tool(dir, std::string(jobs) + " -r tree");
        EXPECT_EQ(run.status, 1) << jobs;
        EXPECT_EQ(run.out, optimized) << jobs;
        EXPECT_EQ(WithoutTime(run.err), refusals + summary) << jobs;
        EXPECT_EQ(ReadFileBytes(dir.File("tree/p0699.bmp")), Optimized(spread)) << jobs;
    }
}

TEST(OptimizeTool, AWalkReportsADirectoryItCannotReadAndGoesOn) {
    TempDir dir;
    chmod(dir.Path().c_str(), 0777);
    dir.Write("a.bmp", Picture(3));
    ASSERT_EQ(mkdir(dir.File("closed").c_str(), 0), 0);
    ASSERT_EQ(mkdir(dir.File("open").c_str(), 0755), 0);
    dir.Write("open/b.bmp", CompactPicture());
    chmod(dir.File("open/b.bmp").c_str(), 0644);
    const ToolRun run = Tool(dir, "--check -r .", /*unprivileged=*/true);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "./a.bmp: Would be optimized.\n./open/b.bmp: Already compact.\n");
    EXPECT_EQ(WithoutTime(run.err),
              "./closed: Cannot open directory ./closed.\n"
              "3 files: 1 would be optimized, 1 already compact, 0 refused, 1 failed, in T s\n");
    // -v says why.
    const ToolRun verbose = Tool(dir, "--check -v -r closed", /*unprivileged=*/true);
    EXPECT_EQ(verbose.err, "closed: Cannot open directory closed. (Permission denied)\n");
}

#endif

} // namespace
} // namespace kestrane
