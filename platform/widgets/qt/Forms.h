#pragma once

#include "Application.h"
#include "platform/widgets/Properties.h"

#include <QFont>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

namespace kestrane::platform {

// A font by family, character height in pixels and weight. Where the family is not installed a
// similar sans-serif face of about the same width takes its place.
QFont WindowFont(const QString& family, int height, bool bold);

// The window flags of a message box: a title bar whose only button closes the box. A box can be
// neither minimised away from the window it belongs to nor maximised.
constexpr Qt::WindowFlags MessageBoxFlags =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

// A top-level window. Its bounds are the outer size, frame and caption bar included; its
// controls are placed in pixels from the top-left corner of the client area.
class TForm : public QWidget {
public:
    TForm();

    void SetName(const std::string& name);
    void SetCaption(const std::string& caption);
    void SetBounds(int left, int top, int width, int height);
    void SetPosition(TPosition position) { position_ = position; }
    // The controls made after this take the window's font.
    void SetFont(const TFont& font);

    int ModalResult() const { return modalResult_; }
    void SetModalResult(int modalResult) { modalResult_ = modalResult; }

    // Files and folders dropped on the window, as the file system's bytes, in their order. It runs
    // once the drop is over, so that a box it opens does not hold up the program the drop came
    // from. While it is not set, the window takes no drops. A drop is taken as a copy or a link.
    std::function<void(const std::vector<std::string>& paths)> OnDropFiles;

    // F5, wherever the focus is in the window: read again what the window shows.
    TNotifyEvent OnRefresh;

    // The frame that the outer size allows for: a sizeable border on each side and a caption
    // bar above the client area.
    static constexpr int FrameWidth = 4;
    static constexpr int CaptionHeight = 19;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void PlaceOnFirstShow();

    TPosition position_ = TPosition::poDesigned;
    int modalResult_ = 0;
    bool shown_ = false;
};

} // namespace kestrane::platform
