/*
 * Fills and links the controls for picking a file: a file list, a directory list, a drive selector
 * and a filter selector. Entries show the text that DisplayName makes but keep the system's own
 * bytes under PathRole, and those bytes are what gets opened or compared. A chosen drive goes to
 * the directory list, which passes its new directory on to the file list and back to the drive
 * selector; the filter selector hands its mask straight to the file list. Both lists hold their
 * directory in the form Enterable returns and read it again when their watch reports a change.
 */
#include "platform/widgets/FileControls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>

// Linux's mount table says more of each drive than Qt does (pseudo file systems, labels,
// removable disks); elsewhere the drives come from QStorageInfo.
#if defined(Q_OS_LINUX) && !defined(KESTRANE_DRIVES_FROM_QSTORAGEINFO)
#define KESTRANE_MOUNT_TABLE 1
#include <mntent.h>
#else
#define KESTRANE_MOUNT_TABLE 0
#include <QStorageInfo>
#endif
#include <unistd.h>

namespace kestrane::platform {

namespace {

constexpr int PathRole = Qt::UserRole; // the bytes of an entry's name or path

// The depth of an entry in the directory tree, 0 at the root; entries of the file list never set
// it.
constexpr int LevelRole = Qt::UserRole + 1;
constexpr int LevelIndent = 10; // pixels per level of the directory list

// Qt tells the main Enter key (Key_Return) from the one on the numeric keypad (Key_Enter); both
// count here.
bool IsEnter(const QKeyEvent* event) {
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

// Names travel through item data as QByteArray, not QString, so that bytes which are not UTF-8
// come back unchanged from the overload below.
QByteArray Bytes(const std::string& text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::string Bytes(const QVariant& value) {
    return value.toByteArray().toStdString();
}

// A directory in the form the system reports it (absolute, no links, no trailing separator
// except at the root), or an error when it cannot be entered.
std::string Enterable(const std::string& directory) {
    // realpath allocates its result when given no buffer, so the pointer must be released with
    // free, not delete.
    const std::unique_ptr<char, decltype(&std::free)> canonical(
        ::realpath(directory.c_str(), nullptr), &std::free);
    struct stat status {};
    // Permission to search is what counts here, not permission to read: a directory that can be
    // entered but not listed passes, and ReadNames then gives no names for it.
    if (canonical == nullptr || ::stat(canonical.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        ::access(canonical.get(), X_OK) != 0)
        throw EDirectoryError("Cannot open directory " + directory);
    return canonical.get();
}

// The visible names of a directory that lead, through links, to an entry of one kind (S_IFREG
// or S_IFDIR), as the system's bytes. Hidden names, "." and ".." begin with a dot. Read with
// the system's own calls, since the toolkit's listing leaves out names that are not UTF-8.
std::vector<std::string> ReadNames(const std::string& directory, mode_t kind) {
    std::vector<std::string> names;
    struct CloseListing {
        void operator()(DIR* listing) const { ::closedir(listing); }
    };
    // A directory that cannot be opened gives an empty list, not an error, so a refresh after the
    // directory has vanished simply empties the list.
    const std::unique_ptr<DIR, CloseListing> listing(::opendir(directory.c_str()));
    if (listing == nullptr)
        return names;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (entry->d_name[0] == '.')
            continue;
        // With flags of 0 fstatat follows links, so a link to a file counts as a file and a
        // dangling link, whose stat fails, is left out. Looking the name up relative to the open
        // listing avoids building a path for each entry.
        struct stat status {};
        if (::fstatat(::dirfd(listing.get()), entry->d_name, &status, 0) == 0 &&
            (status.st_mode & S_IFMT) == kind)
            names.emplace_back(entry->d_name);
    }
    return names;
}

// By name as shown, letter case ignored; names that look alike keep a fixed order.
void SortNames(std::vector<std::string>& names);

std::vector<std::string> Subdirectories(const std::string& directory) {
    std::vector<std::string> names = ReadNames(directory, S_IFDIR);
    SortNames(names);
    return names;
}

void SortNames(std::vector<std::string>& names) {
    std::vector<std::pair<QString, std::string>> keyed;
    keyed.reserve(names.size());
    // std::move is only a cast here: the name is emptied inside emplace_back, after DisplayName
    // has read it, whichever argument is evaluated first.
    for (std::string& name : names)
        keyed.emplace_back(DisplayName(name), std::move(name));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        const int order = QString::compare(a.first, b.first, Qt::CaseInsensitive);
        // Names equal but for case fall back on their bytes, so "ART" comes before "art". The
        // refreshes compare whole lists, and readdir promises no order, so without this rule an
        // unchanged directory could look changed.
        return order != 0 ? order < 0 : a.second < b.second;
    });
    names.clear();
    for (auto& [shown, name] : keyed)
        names.push_back(std::move(name));
}

// Splits a mask into one case-insensitive pattern for each part: "*.bmp; *.pcx" gives two, the
// space trimmed away. A mask with nothing between its semicolons gives no patterns, and
// MatchingNames then lists no files.
std::vector<QRegularExpression> MaskPatterns(const QString& mask) {
    std::vector<QRegularExpression> patterns;
    for (QString pattern : mask.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        pattern = pattern.trimmed();
        // "*.*" means every file, dot or not, as it always has.
        if (pattern == QLatin1String("*.*"))
            pattern = QStringLiteral("*");
        if (!pattern.isEmpty())
            patterns.emplace_back(QRegularExpression::wildcardToRegularExpression(pattern),
                                  QRegularExpression::CaseInsensitiveOption);
    }
    return patterns;
}

// The root already ends in a slash, so "/" and "usr" give "/usr", not "//usr". An empty name gives
// the directory with a closing slash, which DriveOf uses as a prefix.
std::string Join(const std::string& directory, const std::string& name) {
    return directory.ends_with('/') ? directory + name : directory + '/' + name;
}

// The height of every entry, and for the directory list the indent of each level.
class EntryDelegate : public QStyledItemDelegate {
public:
    explicit EntryDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

    // Changed through SetEntryHeight, which also lays the list out again.
    int height = 16;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QSize natural = QStyledItemDelegate::sizeHint(option, index);
        // The width includes the indent, but the height is the fixed one, whatever the font or
        // icon would ask for.
        return {natural.width() + Indent(index), height};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem shifted(option);
        // Only the left edge moves, so a deep entry has less room for its name instead of running
        // past the right side of the list.
        shifted.rect.setLeft(option.rect.left() + Indent(index));
        QStyledItemDelegate::paint(painter, shifted, index);
    }

    // A name cut short to fit shows whole in a tooltip.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() != QEvent::ToolTip || !index.isValid())
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        // Measured as the entry is painted, indent included: a name 150 pixels wide at level 3
        // needs 180, so it gets a tooltip in a viewport of 170 although the name alone would fit.
        if (QStyledItemDelegate::sizeHint(option, index).width() + Indent(index) >
            view->viewport()->width()) {
            QToolTip::showText(event->globalPos(), index.data(Qt::DisplayRole).toString(), view,
                               view->visualRect(index));
        } else {
            QToolTip::hideText();
        }
        return true;
    }

private:
    static int Indent(const QModelIndex& index) {
        // An entry without a level gives an invalid QVariant, which reads as 0, so the file list
        // can share this delegate and stay unindented.
        return index.data(LevelRole).toInt() * LevelIndent;
    }
};

void SetEntryHeight(QListWidget* list, int height) {
    if (auto* delegate = dynamic_cast<EntryDelegate*>(list->itemDelegate()))
        delegate->height = height;
    // The view keeps the row sizes it has already asked for, so a new height shows only after a
    // new layout.
    list->doItemsLayout();
}

// Both lists call this first in their constructors; until the delegate is in place, SetEntryHeight
// has nothing to set.
void PrepareList(QListWidget* list) {
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // With no horizontal scrolling, the delegate's tooltip is the way to read a name that is too
    // wide.
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // setItemDelegate does not take ownership; the delegate is deleted with the list because the
    // list is its parent.
    list->setItemDelegate(new EntryDelegate(list));
}

// Mounts that hold no files of the user's: the kernel's views of itself, and the system's
// run-time areas.
bool IsPseudo(std::string_view root, std::string_view type) {
    // tmpfs is not in this table, because its place decides: mounted on /run/lock it is left out
    // below, on /mnt/scratch it stays and TypeOf calls it a RAM disk.
    static constexpr std::array<std::string_view, 24> pseudoTypes{
        "proc",       "sysfs",      "devtmpfs",  "devpts",  "cgroup",          "cgroup2",
        "securityfs", "pstore",     "debugfs",   "tracefs", "configfs",        "fusectl",
        "mqueue",     "hugetlbfs",  "bpf",       "autofs",  "binfmt_misc",     "efivarfs",
        "nsfs",       "rpc_pipefs", "selinuxfs", "rootfs",  "fuse.gvfsd-fuse", "fuse.portal"};
    if (std::find(pseudoTypes.begin(), pseudoTypes.end(), type) != pseudoTypes.end())
        return true;
    // True for the area itself and what lies beneath it. The slash is needed: "/runner" starts
    // with "/run", but the rest, "ner", does not begin with a slash, so it is not within "/run".
    const auto within = [&](std::string_view area) {
        return root == area ||
               (root.starts_with(area) && root.substr(area.size()).starts_with('/'));
    };
    // Must come before the test for "/run", which would otherwise take in the removable disks
    // mounted here.
    if (within("/run/media"))
        return false;
    return within("/proc") || within("/sys") || within("/dev") || within("/run") ||
           within("/var/run") || within("/var/lock") || within("/snap");
}

bool IsRemovableDevice(const QString& device) {
    if (!device.startsWith(QLatin1String("/dev/")))
        return false;
    // Resolving the device first turns a link such as one in /dev/disk into the kernel's own name,
    // the one used under /sys/class/block. That entry is a link too, and its target shows which
    // disk a partition belongs to.
    const QString block = QFileInfo(QStringLiteral("/sys/class/block/") +
                                    QFileInfo(QFileInfo(device).canonicalFilePath()).fileName())
                              .canonicalFilePath();
    if (block.isEmpty())
        return false;
    // A partition has the flag on the disk that holds it.
    for (const QString& place : {block, QFileInfo(block).path()}) {
        QFile flag(place + QStringLiteral("/removable"));
        if (flag.open(QIODevice::ReadOnly))
            return flag.readAll().trimmed() == "1";
    }
    return false;
}

// The order of the tests decides where several would fit: a CD mounted under /media is a CD-ROM by
// its file system before its place could make it a removable disk. Whatever no test claims is a
// hard disk.
TDriveType TypeOf(std::string_view root, std::string_view type, const QString& device) {
    static constexpr std::array<std::string_view, 14> networkTypes{
        "nfs",  "nfs4", "cifs",  "smb3",       "smbfs",     "ncpfs", "afs",
        "ceph", "9p",   "sshfs", "fuse.sshfs", "glusterfs", "davfs", "fuse.davfs2"};
    if (std::find(networkTypes.begin(), networkTypes.end(), type) != networkTypes.end())
        return TDriveType::dtNetwork;
    if (type == "iso9660" || type == "udf" || type == "cdfs" || type == "cd9660")
        return TDriveType::dtCDROM;
    if (type == "tmpfs" || type == "ramfs")
        return TDriveType::dtRAMDisk;
    if (root.starts_with("/media/") || root.starts_with("/run/media/") || IsRemovableDevice(device))
        return TDriveType::dtRemovable;
    return TDriveType::dtHardDisk;
}

// The label of a block device, from the names the system keeps for them.
QString LabelOf(const QString& device) {
    if (!device.startsWith(QLatin1String("/dev/")))
        return {};
    // The names under by-label are links to devices, so both sides are resolved to their real
    // paths before they are compared.
    const QString target = QFileInfo(device).canonicalFilePath();
    QDirIterator labels(QStringLiteral("/dev/disk/by-label"), QDir::Files | QDir::System);
    while (labels.hasNext()) {
        labels.next();
        if (labels.fileInfo().canonicalFilePath() == target) {
            // The names escape their spaces and slashes as \xHH.
            QString label = labels.fileName();
            static const QRegularExpression escaped(QStringLiteral("\\\\x([0-9a-fA-F]{2})"));
            QRegularExpressionMatch match;
            while ((match = escaped.match(label)).hasMatch())
                label.replace(match.capturedStart(), match.capturedLength(),
                              QChar(match.captured(1).toInt(nullptr, 16)));
            return label;
        }
    }
    return {};
}

// Reads the drives in the order of their roots. The result is never empty and has an entry for
// "/", on which DriveOf and NoteDirectory rely when they index the drives without a check.
std::vector<TDrive> ReadDrives() {
    std::vector<TDrive> drives;
#if KESTRANE_MOUNT_TABLE
    // If the table cannot be opened the loop is skipped, and the entry for "/" added further down
    // is the only drive.
    if (FILE* table = ::setmntent("/proc/self/mounts", "r")) {
        mntent entry{};
        std::array<char, 4096> strings{};
        while (::getmntent_r(table, &entry, strings.data(), static_cast<int>(strings.size()))) {
            const std::string root = entry.mnt_dir;
            // This view points into `strings`, which the next getmntent_r overwrites, so it must
            // not be kept beyond this turn of the loop; the root goes into the drive and is
            // therefore copied.
            const std::string_view type = entry.mnt_type;
            const QString device = QFile::decodeName(entry.mnt_fsname);
            struct stat status {};
            // Besides pseudo mounts, this drops what could not be opened as a directory later:
            // mounts that cannot be reached, single files mounted over others, and places the user
            // may not enter.
            if (IsPseudo(root, type) || ::stat(entry.mnt_dir, &status) != 0 ||
                !S_ISDIR(status.st_mode) || ::access(entry.mnt_dir, X_OK) != 0)
                continue;
            // A later mount on the same place hides the earlier one.
            std::erase_if(drives, [&](const TDrive& drive) { return drive.root == root; });
            // A network drive is named by its device, which tells the server and share; the others
            // by their volume label, if they have one.
            const TDriveType driveType = TypeOf(root, type, device);
            drives.push_back({root, driveType == TDriveType::dtNetwork ? device : LabelOf(device),
                              driveType, root});
        }
        ::endmntent(table);
    }
#else
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
        if (!volume.isValid() || !volume.isReady())
            continue;
        const QByteArray rootBytes = QFile::encodeName(volume.rootPath());
        const std::string root(rootBytes.constData(), static_cast<std::size_t>(rootBytes.size()));
        // The type tables in IsPseudo and TypeOf are in lower case and compared exactly.
        const QByteArray typeName = volume.fileSystemType().toLower();
        const std::string_view type(typeName.constData(), static_cast<std::size_t>(typeName.size()));
        const QString device = QString::fromLocal8Bit(volume.device());
        if (IsPseudo(root, type))
            continue;
        const TDriveType driveType = TypeOf(root, type, device);
        drives.push_back(
            {root, driveType == TDriveType::dtNetwork ? device : volume.name(), driveType, root});
    }
#endif
    // Containers and unusual mount tables may not list the root, but each directory must belong to
    // some drive.
    if (std::none_of(drives.begin(), drives.end(),
                     [](const TDrive& drive) { return drive.root == "/"; }))
        drives.push_back({"/", {}, TDriveType::dtHardDisk, "/"});
    // Byte order puts a mount before those beneath it: "/", "/home", "/home/art".
    std::sort(drives.begin(), drives.end(),
              [](const TDrive& a, const TDrive& b) { return a.root < b.root; });
    return drives;
}

// A memory module: a green board with black chips on gold contacts.
QIcon RamDiskIcon() {
    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.fillRect(1, 4, 14, 8, QColor(0x1f, 0x7a, 0x3a));
    // Three chips, at x = 2, 6 and 10, each three pixels wide with a gap of one.
    for (int x = 2; x < 14; x += 4)
        painter.fillRect(x, 5, 3, 5, Qt::black);
    for (int x = 2; x < 15; x += 2)
        painter.fillRect(x, 12, 1, 2, QColor(0xd4, 0xaf, 0x37));
    return QIcon(picture);
}

QIcon DriveIcon(TDriveType type) {
    const QStyle* style = QApplication::style();
    switch (type) {
    case TDriveType::dtNetwork:
        return style->standardIcon(QStyle::SP_DriveNetIcon);
    case TDriveType::dtCDROM:
        return style->standardIcon(QStyle::SP_DriveCDIcon);
    case TDriveType::dtRAMDisk:
        return RamDiskIcon();
    case TDriveType::dtRemovable:
        return style->standardIcon(QStyle::SP_DriveFDIcon);
    // Leaves the switch for the return below, which also serves any value that has no case of its
    // own.
    case TDriveType::dtHardDisk:
        break;
    }
    return style->standardIcon(QStyle::SP_DriveHDIcon);
}

// A drop-down list as a screen reader sees it: its name is the one given to it ("Drive"), and what
// it shows is its value. On this system the toolkit's own reading takes the shown text as the
// name, expecting a label beside it, which these lists do not have.
class NamedComboBox : public QAccessibleWidget {
public:
    explicit NamedComboBox(QComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    QString text(QAccessible::Text which) const override {
        const auto* combo = static_cast<const QComboBox*>(widget());
        // A list that was given no accessible name falls through to its shown text, so it is not
        // left nameless.
        if (which == QAccessible::Name && !combo->accessibleName().isEmpty())
            return combo->accessibleName();
        if (which == QAccessible::Name || which == QAccessible::Value)
            return combo->currentText();
        return QAccessibleWidget::text(which);
    }
};

// Qt asks this factory about objects of many kinds. Returning null for all but these two selectors
// leaves the rest to the toolkit's own accessibility classes.
QAccessibleInterface* NamedComboBoxes(const QString& /*className*/, QObject* object) {
    if (dynamic_cast<TDriveComboBox*>(object) != nullptr ||
        dynamic_cast<TFilterComboBox*>(object) != nullptr)
        return new NamedComboBox(static_cast<QComboBox*>(object));
    return nullptr;
}

void ReadOutByName() {
    // Both selectors' constructors call this, but the initialiser of a static local runs once, so
    // the factory is installed a single time.
    static const bool installed = (QAccessible::installFactory(&NamedComboBoxes), true);
    (void)installed;
}

} // namespace

std::string CurrentDirectory() {
    // A longer path makes getcwd fail with ERANGE, and the buffer doubles, 4096 to 8192 and so on,
    // until it fits. Other failures, such as a current directory that has been deleted, end in the
    // exception.
    std::vector<char> path(4096);
    while (::getcwd(path.data(), path.size()) == nullptr) {
        if (errno != ERANGE)
            throw EDirectoryError("Cannot find the current directory");
        path.resize(path.size() * 2);
    }
    return path.data();
}

// Shows valid UTF-8 as it is and each other byte, control characters included, as \xHH: the bytes
// 63 61 66 E9 become "caf\xE9". A backslash in a name is not escaped, so the text cannot be turned
// back into the name; use the bytes for that.
QString DisplayName(std::string_view bytes) {
    QString shown;
    std::size_t at = 0;
    // char may be signed, and a byte such as 0xE9 would then be negative and fail the range tests
    // below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Checks the end of the text as well, so the tests below may read byte(at + 1) once
    // continues(at + 1) has held.
    const auto continues = [&](std::size_t i) {
        return i < bytes.size() && (byte(i) & 0xC0) == 0x80;
    };
    while (at < bytes.size()) {
        const unsigned char lead = byte(at);
        // The length of a well-formed UTF-8 sequence from here, or 0: no overlong forms, no
        // surrogates, nothing beyond U+10FFFF.
        std::size_t length = 0;
        if (lead >= 0x20 && lead < 0x7F)
            length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF && continues(at + 1))
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF && continues(at + 1) && continues(at + 2) &&
                 !(lead == 0xE0 && byte(at + 1) < 0xA0) && !(lead == 0xED && byte(at + 1) >= 0xA0))
            length = 3;
        else if (lead >= 0xF0 && lead <= 0xF4 && continues(at + 1) && continues(at + 2) &&
                 continues(at + 3) && !(lead == 0xF0 && byte(at + 1) < 0x90) &&
                 !(lead == 0xF4 && byte(at + 1) >= 0x90))
            length = 4;
        if (length == 0) {
            shown += QStringLiteral("\\x") +
                     QString::number(lead, 16).toUpper().rightJustified(2, QLatin1Char('0'));
            // Only the one byte is passed over, and the next is tried as a fresh start: E2 82 41
            // shows as "\xE2\x82A", and the "A" is not lost with the broken sequence before it.
            ++at;
        } else {
            shown += QString::fromUtf8(bytes.data() + at, static_cast<qsizetype>(length));
            at += length;
        }
    }
    return shown;
}

std::vector<std::string> DroppedPaths(const QMimeData& data) {
    // The list as sent, since the toolkit's own reading of it turns bytes that are not UTF-8
    // into stand-ins.
    const QByteArray uris = data.data(QStringLiteral("text/uri-list"));
    std::vector<char> host(256);
    // gethostname need not end a shortened name with a zero. The buffer starts out zeroed and its
    // last byte is withheld from the call, so the text always ends.
    const std::string hostName =
        ::gethostname(host.data(), host.size() - 1) == 0 ? host.data() : std::string();
    std::vector<std::string> paths;
    for (QByteArray line : uris.split('\n')) {
        // Lines of a URI list end in CR LF; splitting at LF leaves the CR, which this removes.
        // Lines that begin with # are comments in that format.
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#') || !line.startsWith("file://"))
            continue;
        const QByteArray rest = line.mid(7);
        const qsizetype slash = rest.indexOf('/');
        if (slash < 0)
            continue;
        const QByteArray where = rest.left(slash);
        if (!where.isEmpty() && where != "localhost" && where.toStdString() != hostName)
            continue;
        // Decoded to bytes, not text, so that %E9 becomes the single byte E9 and still names the
        // file.
        paths.push_back(QByteArray::fromPercentEncoding(rest.mid(slash)).toStdString());
    }
    return paths;
}

// The file list.

TFileListBox::TFileListBox(QWidget* parent) : TListBox(parent) {
    PrepareList(this);
    directory_ = Enterable(CurrentDirectory());
    watch_.OnChange = [this] { Refresh(); };
    watch_.Watch(directory_);
    ReadFileNames();
}

void TFileListBox::SetBounds(int left, int top, int width, int height) {
    setGeometry(left, top, width, height);
}

void TFileListBox::SetItemHeight(int height) {
    SetEntryHeight(this, height);
}

void TFileListBox::SetDirectory(const std::string& directory) {
    // Throws before anything has changed, so after a failure the list still shows the old
    // directory. Comparing resolved paths also means that a link to the present directory causes
    // no new reading.
    const std::string canonical = Enterable(directory);
    if (canonical == directory_)
        return;
    directory_ = canonical;
    // Watched before it is read, so that no change falls between the two.
    watch_.Watch(directory_);
    ReadFileNames();
}

void TFileListBox::SetMask(const QString& mask) {
    if (mask == mask_)
        return;
    mask_ = mask;
    ReadFileNames();
}

std::vector<std::string> TFileListBox::MatchingNames() const {
    const std::vector<QRegularExpression> patterns = MaskPatterns(mask_);
    // Ordinary files only: no directories, no hidden files, no devices, pipes or sockets.
    std::vector<std::string> names = ReadNames(directory_, S_IFREG);
    // A name that is not UTF-8 is matched with a stand-in for each byte that is not.
    std::erase_if(names, [&](const std::string& name) {
        const QString text = QString::fromUtf8(Bytes(name));
        // One matching pattern is enough, and a name that fits several is still listed once.
        return std::none_of(
            patterns.begin(), patterns.end(),
            [&](const QRegularExpression& pattern) { return pattern.match(text).hasMatch(); });
    });
    SortNames(names);
    return names;
}

// Taken from the stored bytes, not the shown text, so that Refresh can compare them with what
// MatchingNames reads.
std::vector<std::string> TFileListBox::ListedNames() const {
    std::vector<std::string> names;
    for (int row = 0; row < count(); ++row)
        names.push_back(Bytes(item(row)->data(PathRole)));
    return names;
}

void TFileListBox::ReadFileNames() {
    Fill(MatchingNames());
}

// Deletes the old entries and with them the selection; Refresh therefore saves what it needs
// before it calls this.
void TFileListBox::Fill(const std::vector<std::string>& names) {
    clear();
    for (const std::string& name : names) {
        auto* entry = new QListWidgetItem(DisplayName(name));
        entry->setData(PathRole, Bytes(name));
        addItem(entry);
    }
}

void TFileListBox::Refresh() {
    watch_.Watch(directory_);
    const std::vector<std::string> names = MatchingNames();
    // Changes that do not touch the listed names, such as a file being written to, end here, and
    // the user's selection and scroll position stay undisturbed.
    if (names == ListedNames())
        return;
    // A non-empty FileName means that there is a current, selected entry, so currentItem() is not
    // null when it is read.
    const std::string selected =
        FileName().empty() ? std::string() : Bytes(currentItem()->data(PathRole));
    const int scrolled = verticalScrollBar()->value();
    Fill(names);
    verticalScrollBar()->setValue(scrolled);
    // Found by name, since rows shift as files come and go; if the file itself is gone, nothing is
    // selected.
    if (!selected.empty())
        SelectFile(selected);
}

std::string TFileListBox::FileName() const {
    const int index = currentRow();
    if (index < 0 || count() == 0)
        return {};
    const QListWidgetItem* entry = item(index);
    // Qt can have a current row that is not selected; that does not count as a chosen file, and
    // the result is empty.
    if (entry == nullptr || !entry->isSelected())
        return {};
    return Join(directory_, Bytes(entry->data(PathRole)));
}

// Compares exact bytes, letter case included. When the name is not listed, both the selection and
// the current row are cleared, so FileName then returns an empty string.
bool TFileListBox::SelectFile(const std::string& name) {
    for (int row = 0; row < count(); ++row) {
        if (Bytes(item(row)->data(PathRole)) == name) {
            setCurrentRow(row);
            return true;
        }
    }
    clearSelection();
    setCurrentIndex({});
    return false;
}

void TFileListBox::keyPressEvent(QKeyEvent* event) {
    if (IsEnter(event)) {
        // Accepting the key keeps it from travelling on to the parent widgets; the list itself
        // does nothing with it.
        event->accept();
        return;
    }
    TListBox::keyPressEvent(event);
}

void TFileListBox::mouseDoubleClickEvent(QMouseEvent* event) {
    TListBox::mouseDoubleClickEvent(event);
    // The base class has handled the click by now, so the handler finds the selection up to date.
    // Dispatch catches what the handler throws, since exceptions must not pass through Qt's event
    // loop.
    if (event->button() == Qt::LeftButton && OnDblClick)
        Dispatch([this] { OnDblClick(this); });
}

// The directory list.

TDirectoryListBox::TDirectoryListBox(QWidget* parent) : TListBox(parent) {
    PrepareList(this);
    directory_ = Enterable(CurrentDirectory());
    watch_.OnChange = [this] { Refresh(); };
    watch_.Watch(directory_);
    BuildList(Subdirectories(directory_));
}

void TDirectoryListBox::SetBounds(int left, int top, int width, int height) {
    setGeometry(left, top, width, height);
}

void TDirectoryListBox::SetItemHeight(int height) {
    SetEntryHeight(this, height);
}

void TDirectoryListBox::SetDirectory(const std::string& directory) {
    const std::string canonical = Enterable(directory);
    if (canonical == directory_)
        return;
    // Enterable has succeeded, so the state may change. The directory is set first, because
    // BuildList reads it and the linked controls are given it.
    directory_ = canonical;
    watch_.Watch(directory_);
    BuildList(Subdirectories(directory_));
    if (fileList_ != nullptr)
        fileList_->SetDirectory(directory_);
    if (driveCombo_ != nullptr)
        driveCombo_->NoteDirectory(directory_);
}

void TDirectoryListBox::SetFileList(TFileListBox* fileList) {
    fileList_ = fileList;
    // Brings the file list to this directory at once, without waiting for the next change.
    if (fileList_ != nullptr)
        fileList_->SetDirectory(directory_);
}

// Lists the path from the root down, then the subdirectories one level deeper, and selects the
// directory itself. For "/home/art" the rows are "/" at 0, "home" at 1, "art" at 2 and selected,
// and its subdirectories at 3.
void TDirectoryListBox::BuildList(const std::vector<std::string>& subdirectories) {
    clear();
    const QStyle* style = QApplication::style();
    const QIcon open = style->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closed = style->standardIcon(QStyle::SP_DirClosedIcon);
    const auto add = [&](const QIcon& icon, const std::string& name, const std::string& path,
                         int level) {
        auto* entry = new QListWidgetItem(icon, DisplayName(name));
        entry->setData(PathRole, Bytes(path));
        entry->setData(LevelRole, level);
        addItem(entry);
    };

    std::string path = "/";
    add(open, path, path, 0);
    int level = 0;
    // Starts past the leading slash. At the root the text is one character long, so the loop does
    // not run and "/" stays the current entry. The form from Enterable has no doubled or trailing
    // slashes, so no part is empty.
    for (std::size_t start = 1; start < directory_.size();) {
        const std::size_t end = std::min(directory_.find('/', start), directory_.size());
        const std::string part = directory_.substr(start, end - start);
        path = Join(path, part);
        add(open, part, path, ++level);
        start = end + 1;
    }
    // Taken before the subdirectories are added, while the last row is still the directory itself.
    const int current = count() - 1;

    // Kept so that Refresh can tell whether a rebuild is needed.
    subdirectories_ = subdirectories;
    for (const std::string& name : subdirectories_)
        add(closed, name, Join(directory_, name), level + 1);

    setCurrentRow(current);
}

void TDirectoryListBox::Refresh() {
    watch_.Watch(directory_);
    const std::vector<std::string> subdirectories = Subdirectories(directory_);
    // Only the subdirectories need comparing; the entries above them depend on directory_ alone.
    if (subdirectories == subdirectories_)
        return;
    const std::string selected =
        currentItem() != nullptr ? Bytes(currentItem()->data(PathRole)) : std::string();
    const int scrolled = verticalScrollBar()->value();
    BuildList(subdirectories);
    verticalScrollBar()->setValue(scrolled);
    // If the selected entry is gone, no row matches and the selection stays where BuildList put
    // it, on the directory itself.
    for (int row = 0; row < count(); ++row) {
        if (Bytes(item(row)->data(PathRole)) == selected) {
            setCurrentRow(row);
            break;
        }
    }
}

void TDirectoryListBox::OpenEntry(int row) {
    // item() gives null for a row that does not exist, such as -1 with nothing current. Bytes
    // copies the path out of the entry, which matters because SetDirectory rebuilds the list and
    // deletes that entry.
    if (const QListWidgetItem* entry = item(row))
        SetDirectory(Bytes(entry->data(PathRole)));
}

void TDirectoryListBox::keyPressEvent(QKeyEvent* event) {
    if (IsEnter(event)) {
        event->accept();
        Dispatch([this] { OpenEntry(currentRow()); });
        return;
    }
    TListBox::keyPressEvent(event);
}

void TDirectoryListBox::mouseDoubleClickEvent(QMouseEvent* event) {
    TListBox::mouseDoubleClickEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    // Goes by the position of the mouse, not the current row, so a double click on the empty space
    // below the entries opens nothing.
    const QModelIndex entry = indexAt(event->position().toPoint());
    if (entry.isValid())
        Dispatch([this, row = entry.row()] { OpenEntry(row); });
}

// The drives.

TDriveComboBox::TDriveComboBox(QWidget* parent) : QComboBox(parent) {
    ReadOutByName();
    drives_ = ReadDrives();
    const std::string start = Enterable(CurrentDirectory());
    // Items are added in the order of drives_, so an index in the selector is also an index there.
    for (const TDrive& drive : drives_) {
        const QString shown = DisplayName(drive.root);
        addItem(DriveIcon(drive.type), drive.name.isEmpty() ? shown
                                                            : shown + QStringLiteral("  [") +
                                                                  drive.name + QLatin1Char(']'));
    }
    NoteDirectory(start);
    // Qt emits activated when the user chooses an entry, not on setCurrentIndex, so NoteDirectory
    // can move the selector without setting off a change of directory.
    connect(this, &QComboBox::activated, this,
            [this](int index) { Dispatch([this, index] { ChooseDrive(index); }); });
}

void TDriveComboBox::SetBounds(int left, int top, int width, int height) {
    setGeometry(left, top, width, height);
}

// The drive with the longest root that holds the directory. With "/", "/home" and "/home/art", the
// directory "/home/artist" belongs to "/home": the prefix tested for the third is "/home/art/",
// closing slash included.
int TDriveComboBox::DriveOf(const std::string& directory) const {
    int best = 0;
    std::size_t bestLength = 0;
    for (std::size_t i = 0; i < drives_.size(); ++i) {
        const std::string& root = drives_[i].root;
        const bool holds =
            root == "/" || directory == root || directory.starts_with(Join(root, std::string()));
        if (holds && root.size() > bestLength) {
            best = static_cast<int>(i);
            bestLength = root.size();
        }
    }
    return best;
}

void TDriveComboBox::NoteDirectory(const std::string& directory) {
    const int drive = DriveOf(directory);
    // Remembered for each drive, so that coming back to one returns to the directory last used
    // there; until then it is the drive's root.
    drives_[static_cast<std::size_t>(drive)].directory = directory;
    setCurrentIndex(drive);
}

void TDriveComboBox::SetDirList(TDirectoryListBox* dirList) {
    // The link runs both ways, so the former list must forget this selector or it would go on
    // reporting its directories here. Null unlinks without a successor.
    if (dirList_ != nullptr)
        dirList_->driveCombo_ = nullptr;
    dirList_ = dirList;
    if (dirList_ != nullptr) {
        dirList_->driveCombo_ = this;
        NoteDirectory(dirList_->Directory());
    }
}

void TDriveComboBox::ChooseDrive(int index) {
    if (index < 0 || index >= static_cast<int>(drives_.size()))
        return;
    if (dirList_ == nullptr) {
        setCurrentIndex(index);
        return;
    }
    // Choosing the drive already in use leaves the directory as it is.
    if (DriveOf(dirList_->Directory()) == index) {
        setCurrentIndex(index);
        return;
    }
    try {
        // On success the directory list calls NoteDirectory, which sets the index, so nothing is
        // left to do here.
        dirList_->SetDirectory(drives_[static_cast<std::size_t>(index)].directory);
    } catch (...) {
        // The selector goes on showing the drive that the lists are on.
        setCurrentIndex(DriveOf(dirList_->Directory()));
        // Passed on to the Dispatch around the handler, which reports it to the user.
        throw;
    }
}

// The file types.

TFilterComboBox::TFilterComboBox(QWidget* parent) : QComboBox(parent) {
    ReadOutByName();
    SetFilter(QStringLiteral("All files (*.*)|*.*"));
    connect(this, &QComboBox::activated, this, [this](int index) {
        Dispatch([this, index] {
            if (fileList_ != nullptr && index >= 0)
                fileList_->SetMask(itemData(index).toString());
        });
    });
}

void TFilterComboBox::SetBounds(int left, int top, int width, int height) {
    setGeometry(left, top, width, height);
}

void TFilterComboBox::SetFilter(const QString& filter) {
    filter_ = filter;
    clear();
    const QStringList parts = filter.split(QLatin1Char('|'));
    // Takes the parts in pairs of text and mask: "Bitmaps|*.bmp|All|*.*" gives two entries. A last
    // text without a mask is dropped, and an empty filter gives no entries.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        addItem(parts[i], parts[i + 1]);
    setCurrentIndex(count() > 0 ? 0 : -1);
    // Setting the index from code does not emit activated, so the new mask has to be handed over
    // here.
    if (fileList_ != nullptr)
        fileList_->SetMask(Mask());
}

QString TFilterComboBox::Mask() const {
    // With no entry chosen, as after an empty filter, every file is let through.
    return currentIndex() < 0 ? QStringLiteral("*.*") : currentData().toString();
}

void TFilterComboBox::SetFileList(TFileListBox* fileList) {
    fileList_ = fileList;
    if (fileList_ != nullptr)
        fileList_->SetMask(Mask());
}

} // namespace kestrane::platform
