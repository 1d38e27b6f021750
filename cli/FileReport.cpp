#include "cli/FileReport.h"

#include "cli/NameQuoting.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>

namespace kestrane::cli {

namespace {

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Optimized:
        return "optimized";
    case Outcome::Unchanged:
        return "unchanged";
    case Outcome::Refused:
        return "refused";
    case Outcome::Failed:
        return "failed";
    }
    return "failed";
}

bool Completed(Outcome outcome) {
    return outcome == Outcome::Optimized || outcome == Outcome::Unchanged;
}

// A field of the findings, or null where the command did not get that far.
nlohmann::ordered_json Found(std::int64_t value) {
    return value < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(value);
}

bool ValidUtf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty() || from == to)
        return;
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Any unprintable byte left in a text shown as its escape, so that the text stays one line.
std::string Printable(const std::string& text) {
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        const TextCharacter character = CharacterAt(text, at);
        if (character.printable) {
            shown.append(text, at, character.length);
        } else {
            for (const char byte : text.substr(at, character.length)) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(byte));
                shown += escaped;
            }
        }
        at += character.length;
    }
    return shown;
}

// The message with the names it holds quoted as the prefix quotes the file's, so that a file
// takes one line; any other unprintable byte left is shown as its escape.
std::string OneLine(const FileResult& result) {
    std::string text = result.message;
    // The output first: under --dir it holds the input's name.
    if (!result.outputName.empty())
        ReplaceAll(text, result.outputName, QuoteName(result.outputName));
    ReplaceAll(text, result.name, QuoteName(result.name));
    return Printable(text);
}

std::string JsonLine(const FileResult& result, bool check) {
    using json = nlohmann::ordered_json;
    const optimizer::CommandFindings& found = result.findings;
    json object;
    // A name that is not UTF-8 is shown with replacement characters, and given exactly as its
    // bytes beside.
    object["file"] = result.name;
    if (!ValidUtf8(result.name)) {
        json bytes = json::array();
        for (const char c : result.name)
            bytes.push_back(static_cast<unsigned char>(c));
        object["file_bytes"] = std::move(bytes);
    }
    object["outcome"] = OutcomeName(result.outcome);
    object["message"] = result.message;
    object["check"] = check;
    object["table_entries"] = found.tableEntries > 0 ? json(found.tableEntries) : json(nullptr);
    object["used_entries"] = Found(found.usedColors);
    object["highest_used_entry"] = Found(found.lastUsedBefore);
    object["entries_after"] = Found(found.entriesAfter);
    object["bytes_changed"] = found.bytesChanged && Completed(result.outcome);
    object["pixels_beyond_table"] = Found(found.pixelsBeyondTable);
    object["reason"] = result.reason.empty() ? json(nullptr) : json(result.reason);
    object["not_kept"] = found.notKept.empty() ? json(nullptr) : json(found.notKept);
    object["seconds"] = result.seconds;
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// What -v adds to a line: the figures as far as the command got, and why a file was refused or
// failed.
std::string Findings(const FileResult& result, bool check) {
    const optimizer::CommandFindings& found = result.findings;
    if (found.usedColors < 0)
        return result.reason.empty() ? std::string() : " (" + Printable(result.reason) + ")";
    std::string text = " (used entries: " + std::to_string(found.usedColors) + " of " +
                       std::to_string(found.tableEntries);
    if (found.lastUsedBefore >= 0)
        text += ", highest " + std::to_string(found.lastUsedBefore);
    if (found.entriesAfter >= 0) {
        text += "; after: " + std::to_string(found.entriesAfter) + "; ";
        // A save that failed left the file as it was, whatever it would have changed.
        if (check || !Completed(result.outcome))
            text += found.bytesChanged ? "bytes would change" : "bytes would stay";
        else
            text += found.bytesChanged ? "bytes changed" : "bytes unchanged";
    }
    // Viewers show those pixels in another colour than entry 0's.
    if (found.pixelsBeyondTable > 0)
        text += "; " + std::to_string(found.pixelsBeyondTable) +
                " pixels held indices beyond the table and went to entry 0";
    if (!result.reason.empty())
        text += "; " + Printable(result.reason);
    return text + ")";
}

} // namespace

std::string CheckMessage(bool wouldChange) {
    return wouldChange ? "Would be optimized." : "Already compact.";
}

Report::Report(const ReportStyle& style, std::ostream& out, std::ostream& err)
    : style_(style), out_(out), err_(err) {}

std::ostream* Report::StreamFor(const FileResult& result) const {
    const bool completed = Completed(result.outcome);
    // Quiet leaves the files that need looking at: with a check, those that would change too.
    if (style_.quiet && (style_.check ? result.outcome == Outcome::Unchanged : completed))
        return nullptr;
    return style_.json || (completed && !style_.linesToErr) ? &out_ : &err_;
}

bool Report::File(const FileResult& result) {
    ++counts_[static_cast<int>(result.outcome)];
    std::ostream* stream = StreamFor(result);
    if (stream == nullptr)
        return true;
    if (style_.json)
        *stream << JsonLine(result, style_.check) << '\n';
    else
        *stream << QuoteName(result.name) << ": " << OneLine(result)
                << (style_.verbose ? Findings(result, style_.check) : std::string()) << '\n';
    stream->flush();
    // What the complete save could not keep, in a line of its own after the file's.
    if (!style_.json && !result.findings.notKept.empty())
        err_ << QuoteName(result.name) << ": " << result.findings.notKept << '\n' << std::flush;
    return static_cast<bool>(*stream);
}

void Report::Summary(double seconds) {
    const std::size_t total = counts_[0] + counts_[1] + counts_[2] + counts_[3];
    if (style_.quiet || total < 2)
        return;
    char time[32];
    std::snprintf(time, sizeof time, "%.2f", seconds);
    err_ << total << " files: " << counts_[static_cast<int>(Outcome::Optimized)]
         << (style_.check ? " would be optimized, " : " optimized, ")
         << counts_[static_cast<int>(Outcome::Unchanged)] << " already compact, "
         << counts_[static_cast<int>(Outcome::Refused)] << " refused, "
         << counts_[static_cast<int>(Outcome::Failed)] << " failed, in " << time << " s\n";
    err_.flush();
}

} // namespace kestrane::cli
