// The command's entry on Windows: UTF-16 arguments in, UTF-8 out, or UTF-16 to a console, so that
// every file name shows as it is.

#include "cli/BatchCommand.h"
#include "cli/Interruption.h"
#include "cli/WindowsArguments.h"
#include "platform/WideText.h"

#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <windows.h>

namespace {

// Collects text and writes it out at each flush: to a console as UTF-16, which shows every
// character whatever its code page, elsewhere (a file, a pipe) as the UTF-8 bytes.
class WindowsOutput final : public std::streambuf {
public:
    explicit WindowsOutput(DWORD which) : handle_(GetStdHandle(which)) {
        DWORD mode = 0;
        console_ =
            handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE && GetConsoleMode(handle_, &mode);
    }
    ~WindowsOutput() override { sync(); }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof())
            pending_.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        pending_.append(text, static_cast<std::size_t>(count));
        return count;
    }
    int sync() override {
        if (pending_.empty())
            return 0;
        const bool written = console_ ? WriteToConsole() : WriteBytes();
        pending_.clear();
        return written ? 0 : -1;
    }

private:
    bool WriteToConsole() {
        const std::u16string wide = kestrane::platform::WidenText(pending_);
        for (std::size_t done = 0; done < wide.size();) {
            DWORD written = 0;
            if (!WriteConsoleW(handle_, wide.data() + done, static_cast<DWORD>(wide.size() - done),
                               &written, nullptr) ||
                written == 0)
                return false;
            done += written;
        }
        return true;
    }
    bool WriteBytes() {
        for (std::size_t done = 0; done < pending_.size();) {
            DWORD written = 0;
            if (!WriteFile(handle_, pending_.data() + done,
                           static_cast<DWORD>(pending_.size() - done), &written, nullptr) ||
                written == 0)
                return false;
            done += written;
        }
        return true;
    }

    HANDLE handle_;
    bool console_ = false;
    std::string pending_;
};

} // namespace

// The runtime's split of the command line would turn a folder quoted with its last backslash into
// a name ending in a quotation mark: the command line is split again, whole.
int wmain(int /*argc*/, wchar_t** /*argv*/) {
    using kestrane::cli::Interruption;
    Interruption::Install();
    WindowsOutput outBuffer(STD_OUTPUT_HANDLE);
    WindowsOutput errBuffer(STD_ERROR_HANDLE);
    // The standard streams themselves carry the text, so that the command knows them for the
    // program's own and asks whether they are a console.
    std::streambuf* const outBefore = std::cout.rdbuf(&outBuffer);
    std::streambuf* const errBefore = std::cerr.rdbuf(&errBuffer);
    const int status =
        kestrane::cli::RunOptimizeTool(kestrane::cli::WindowsArguments(GetCommandLineW()),
                                       std::cout, std::cerr, &Interruption::Requested);
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(outBefore);
    std::cerr.rdbuf(errBefore);
    Interruption::EndIfRequested(status != 0);
    return status;
}
