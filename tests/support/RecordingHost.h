#pragma once

// A front end for the optimize command that writes down, in order, every change of the cursor
// and every message box, with the cursor that shows while the box is open.

#include "optimizer/OptimizeCommand.h"

#include <string>
#include <vector>

namespace kestrane::testing {

class RecordingScreen final : public platform::TScreen {
public:
    explicit RecordingScreen(std::vector<std::string>& events) : events_(events) {}

protected:
    void ShowCursor(platform::TCursor cursor) override {
        events_.push_back(cursor == platform::TCursor::crHourGlass ? "hourglass" : "arrow");
    }

private:
    std::vector<std::string>& events_;
};

class RecordingDialog final : public platform::TMessageDialog {
public:
    RecordingDialog(RecordingScreen& screen, std::vector<std::string>& events)
        : TMessageDialog(screen), screen_(screen), events_(events) {}

protected:
    void ShowModal(const std::string& text, platform::TMsgDlgType type) override {
        const bool arrow = screen_.Cursor() == platform::TCursor::crDefault;
        events_.push_back(
            std::string(type == platform::TMsgDlgType::mtError ? "Error" : "Information") +
            " box \"" + text + "\"" + (arrow ? "" : " under the hourglass"));
    }

private:
    RecordingScreen& screen_;
    std::vector<std::string>& events_;
};

struct RecordingHost {
    std::vector<std::string> events;
    RecordingScreen screen{events};
    RecordingDialog dialog{screen, events};
    bool bevels = false;
    int bevelReads = 0;
    optimizer::CommandHost host{screen, dialog, [this] {
                                    ++bevelReads;
                                    return bevels;
                                }};

    void Run(const std::string& fileName) { optimizer::OptimizeBitmapFile(fileName, host); }
};

} // namespace kestrane::testing
