#pragma once

// Helpers for driving real widgets on the offscreen platform: a working directory for the file
// controls, clicks on list entries, and a watcher that writes down and closes each modal box that
// opens while an action runs.

#include <QAbstractButton>
#include <QListWidget>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <ostream>
#include <vector>

// Readable failure messages for texts and lists of texts.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace kestrane::testing {

// Makes `directory` the process's current directory for as long as it lives.
class InDirectory {
public:
    explicit InDirectory(const std::filesystem::path& directory);
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;
    ~InDirectory();

private:
    std::filesystem::path previous_;
};

// Shows a window and waits until it is active, as a window that the user has just opened.
void ShowActive(QWidget* window);

void ClickEntry(QListWidget* list, int row);
void DoubleClickEntry(QListWidget* list, int row);
QStringList Entries(const QListWidget* list);

// What a modal box showed while it was open.
struct BoxSeen {
    QString caption;
    QString text;
    QString icon;        // "stop", "information", or "other"
    QStringList buttons; // their texts, access-key markers included
    QString defaultButton;
    bool arrowCursor = false; // no busy cursor over the windows
    bool centred = false;     // in the middle of the screen
};

bool operator==(const BoxSeen& a, const BoxSeen& b);
void PrintTo(const BoxSeen& box, std::ostream* out);

enum class CloseWith { Click, Enter, Escape };

// Runs `action`; each modal box that opens meanwhile is written down and closed.
std::vector<BoxSeen> WatchBoxes(const std::function<void()>& action,
                                CloseWith closeWith = CloseWith::Click,
                                const std::function<void(QWidget*)>& whileOpen = {});

// A box with one OK button, as both kinds of box and the error report have.
BoxSeen Box(const QString& caption, const QString& text, const QString& icon,
            const QString& button);

} // namespace kestrane::testing
