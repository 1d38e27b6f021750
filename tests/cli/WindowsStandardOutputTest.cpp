// Standard output that is the very file standard input reads, as a Windows shell opens it for
// `kestrane-optimize - <a.bmp >>a.bmp`: refused before a byte is written, as elsewhere, since
// the picture would go into the file read, outside the save.

#include "tests/support/BitmapBuilder.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <windows.h>

namespace kestrane {
namespace {

using testing::BitmapBuilder;
using testing::Bytes;
using testing::ReadFileBytes;
using testing::TempDir;

struct StreamRun {
    DWORD status = 0;
    std::string err;
};

// The real tool on "-", with standard input reading `input` and standard output opened on
// `output` with `access` (appending, or writing from the start), both shared as a shell shares
// them.
StreamRun RunOnStandardStreams(const TempDir& dir, const std::string& input,
                               const std::string& output, DWORD access) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    const DWORD shared = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const HANDLE in = CreateFileW(testing::PathOf(input).c_str(), GENERIC_READ, shared, &inherited,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const HANDLE out = CreateFileW(testing::PathOf(output).c_str(), access, shared, &inherited,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const std::string errPath = dir.File(".err");
    const HANDLE err = CreateFileW(testing::PathOf(errPath).c_str(), GENERIC_WRITE, shared,
                                   &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(in, INVALID_HANDLE_VALUE);
    EXPECT_NE(out, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    const std::wstring tool = std::filesystem::absolute(KESTRANE_OPTIMIZE_TOOL).wstring();
    std::wstring command = L"\"" + tool + L"\" -";
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(tool.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, dir.Path().wstring().c_str(), &startup, &process);
    for (const HANDLE handle : {in, out, err})
        CloseHandle(handle);
    StreamRun run;
    if (started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &run.status);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    EXPECT_TRUE(started);
    const Bytes said = ReadFileBytes(errPath);
    run.err.assign(said.begin(), said.end());
    std::filesystem::remove(testing::PathOf(errPath));
    return run;
}

TEST(WindowsStandardOutput, ThatIsTheFileStandardInputReadsIsRefused) {
    TempDir dir;
    const Bytes spread = BitmapBuilder(9, 4)
                             .Pixels([](std::int64_t x, std::int64_t row) {
                                 return static_cast<std::uint8_t>(255 - (x + row) % 3);
                             })
                             .Build();
    const struct {
        const char* what;
        DWORD access;
    } cases[] = {
        {"appending", FILE_APPEND_DATA},
        {"writing from the start", GENERIC_WRITE},
    };
    for (const auto& c : cases) {
        const std::string path = dir.Write("a.bmp", spread);
        const StreamRun run = RunOnStandardStreams(dir, path, path, c.access);
        EXPECT_EQ(run.status, 1u) << c.what;
        EXPECT_EQ(run.err, "-: Cannot write standard output.\n") << c.what;
        EXPECT_EQ(ReadFileBytes(path), spread) << c.what;
    }
    // Standard output on another file is written as ever.
    const std::string input = dir.Write("a.bmp", spread);
    const std::string other = dir.Write("b.bmp", {});
    const StreamRun run = RunOnStandardStreams(dir, input, other, FILE_APPEND_DATA);
    EXPECT_EQ(run.status, 0u) << run.err;
    EXPECT_EQ(ReadFileBytes(input), spread);
    EXPECT_EQ(ReadFileBytes(other).size(), spread.size());
    EXPECT_NE(ReadFileBytes(other), spread);
}

} // namespace
} // namespace kestrane
