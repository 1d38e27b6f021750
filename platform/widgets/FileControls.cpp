#include "platform/widgets/FileControls.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

// Linux's mount table says more of each drive than Qt does (pseudo file systems, labels,
// removable disks); elsewhere the drives come from QStorageInfo.
#if defined(Q_OS_LINUX) && !defined(KESTRANE_DRIVES_FROM_QSTORAGEINFO)
#define KESTRANE_MOUNT_TABLE 1
#include <mntent.h>
#else
#define KESTRANE_MOUNT_TABLE 0
#include <QStorageInfo>
#endif
#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

namespace kestrane::platform {

namespace {

constexpr int PathRole = Qt::UserRole;
constexpr int LevelRole = Qt::UserRole + 1;
constexpr int LevelIndent = 10; // pixels per level of the directory list

bool IsEnter(const QKeyEvent* event) {
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

std::string Shown(const QString& path) {
    return QDir::toNativeSeparators(path).toStdString();
}

// Whether the user may search the directory: on Windows, whether it can be listed.
bool MayEnter(const QString& directory) {
#if defined(Q_OS_UNIX)
    return ::access(QFile::encodeName(directory).constData(), X_OK) == 0;
#else
    return QDir(directory).isReadable();
#endif
}

// A directory in the form the system reports it (absolute, no links, no trailing separator
// except at the root), or an error when it cannot be entered.
QString Enterable(const QString& directory) {
    const QString canonical = QFileInfo(directory).canonicalFilePath();
    if (canonical.isEmpty() || !QFileInfo(canonical).isDir() || !MayEnter(canonical))
        throw EDirectoryError("Cannot open directory " + Shown(directory));
    return canonical;
}

// By name, letter case ignored; names that differ only in case keep a fixed order.
void SortNames(QStringList& names) {
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int order = QString::compare(a, b, Qt::CaseInsensitive);
        return order != 0 ? order < 0 : a < b;
    });
}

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

QString Join(const QString& directory, const QString& name) {
    return directory.endsWith(QLatin1Char('/')) ? directory + name
                                                : directory + QLatin1Char('/') + name;
}

// The height of every entry, and for the directory list the indent of each level.
class EntryDelegate : public QStyledItemDelegate {
public:
    explicit EntryDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

    int height = 16;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QSize natural = QStyledItemDelegate::sizeHint(option, index);
        return {natural.width() + Indent(index), height};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem shifted(option);
        shifted.rect.setLeft(option.rect.left() + Indent(index));
        QStyledItemDelegate::paint(painter, shifted, index);
    }

private:
    static int Indent(const QModelIndex& index) {
        return index.data(LevelRole).toInt() * LevelIndent;
    }
};

void SetEntryHeight(QListWidget* list, int height) {
    if (auto* delegate = dynamic_cast<EntryDelegate*>(list->itemDelegate()))
        delegate->height = height;
    list->doItemsLayout();
}

void PrepareList(QListWidget* list) {
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setItemDelegate(new EntryDelegate(list));
}

#if KESTRANE_MOUNT_TABLE
// Mounts that hold no files of the user's: the kernel's views of itself, and the system's
// run-time areas.
bool IsPseudo(const QString& root, std::string_view type) {
    static constexpr std::array<std::string_view, 24> pseudoTypes{
        "proc",       "sysfs",      "devtmpfs",  "devpts",  "cgroup",          "cgroup2",
        "securityfs", "pstore",     "debugfs",   "tracefs", "configfs",        "fusectl",
        "mqueue",     "hugetlbfs",  "bpf",       "autofs",  "binfmt_misc",     "efivarfs",
        "nsfs",       "rpc_pipefs", "selinuxfs", "rootfs",  "fuse.gvfsd-fuse", "fuse.portal"};
    if (std::find(pseudoTypes.begin(), pseudoTypes.end(), type) != pseudoTypes.end())
        return true;
    const auto within = [&](const char* area) {
        const QString prefix = QString::fromLatin1(area);
        return root == prefix || root.startsWith(prefix + QLatin1Char('/'));
    };
    if (within("/run/media"))
        return false;
    return within("/proc") || within("/sys") || within("/dev") || within("/run") ||
           within("/var/run") || within("/var/lock") || within("/snap");
}

#endif

bool IsRemovableDevice(const QString& device) {
#if !KESTRANE_MOUNT_TABLE
    // Without the kernel's block devices, only the mount place tells.
    (void)device;
    return false;
#else
    if (!device.startsWith(QLatin1String("/dev/")))
        return false;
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
#endif
}

TDriveType TypeOf(const QString& root, std::string_view type, const QString& device) {
    static constexpr std::array<std::string_view, 14> networkTypes{
        "nfs",  "nfs4", "cifs",  "smb3",       "smbfs",     "ncpfs", "afs",
        "ceph", "9p",   "sshfs", "fuse.sshfs", "glusterfs", "davfs", "fuse.davfs2"};
    if (std::find(networkTypes.begin(), networkTypes.end(), type) != networkTypes.end())
        return TDriveType::dtNetwork;
    if (type == "iso9660" || type == "udf" || type == "cdfs" || type == "cd9660")
        return TDriveType::dtCDROM;
    if (type == "tmpfs" || type == "ramfs")
        return TDriveType::dtRAMDisk;
    if (root.startsWith(QLatin1String("/media/")) ||
        root.startsWith(QLatin1String("/run/media/")) || IsRemovableDevice(device))
        return TDriveType::dtRemovable;
    return TDriveType::dtHardDisk;
}

#if KESTRANE_MOUNT_TABLE
// The label of a block device, from the names the system keeps for them.
QString LabelOf(const QString& device) {
    if (!device.startsWith(QLatin1String("/dev/")))
        return {};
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

#endif

std::vector<TDrive> ReadDrives() {
    std::vector<TDrive> drives;
#if KESTRANE_MOUNT_TABLE
    if (FILE* table = ::setmntent("/proc/self/mounts", "r")) {
        mntent entry{};
        std::array<char, 4096> strings{};
        while (::getmntent_r(table, &entry, strings.data(), static_cast<int>(strings.size()))) {
            const QString root = QFile::decodeName(entry.mnt_dir);
            const std::string_view type = entry.mnt_type;
            const QString device = QFile::decodeName(entry.mnt_fsname);
            if (IsPseudo(root, type) || !QFileInfo(root).isDir() ||
                ::access(entry.mnt_dir, X_OK) != 0)
                continue;
            // A later mount on the same place hides the earlier one.
            std::erase_if(drives, [&](const TDrive& drive) { return drive.root == root; });
            const TDriveType driveType = TypeOf(root, type, device);
            drives.push_back({root, driveType == TDriveType::dtNetwork ? device : LabelOf(device),
                              driveType, root});
        }
        ::endmntent(table);
    }
    const QString systemRoot = QStringLiteral("/");
#else
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
        if (!volume.isValid() || !volume.isReady() || !MayEnter(volume.rootPath()))
            continue;
        const QString root = volume.rootPath();
        const QString device = QString::fromLocal8Bit(volume.device());
        const QByteArray typeName = volume.fileSystemType().toLower();
        TDriveType driveType = TypeOf(
            root, std::string_view(typeName.constData(), static_cast<std::size_t>(typeName.size())),
            device);
        // A share mapped to a drive letter names its server.
        if (device.startsWith(QLatin1String("\\\\")) &&
            !device.startsWith(QLatin1String("\\\\?\\")))
            driveType = TDriveType::dtNetwork;
        drives.push_back(
            {root, driveType == TDriveType::dtNetwork ? device : volume.name(), driveType, root});
    }
    const QString systemRoot = QDir::rootPath();
#endif
    if (std::none_of(drives.begin(), drives.end(),
                     [&](const TDrive& drive) { return drive.root == systemRoot; }))
        drives.push_back({systemRoot, {}, TDriveType::dtHardDisk, systemRoot});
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
    case TDriveType::dtHardDisk:
        break;
    }
    return style->standardIcon(QStyle::SP_DriveHDIcon);
}

} // namespace

QString CurrentDirectory() {
    std::vector<char> path(4096);
    while (::getcwd(path.data(), path.size()) == nullptr) {
        if (errno != ERANGE)
            throw EDirectoryError("Cannot find the current directory");
        path.resize(path.size() * 2);
    }
    return QFile::decodeName(path.data());
}

// The file list.

TFileListBox::TFileListBox(QWidget* parent) : QListWidget(parent) {
    PrepareList(this);
    directory_ = Enterable(CurrentDirectory());
    ReadFileNames();
}

void TFileListBox::SetBounds(int left, int top, int width, int height) {
    setGeometry(left, top, width, height);
}

void TFileListBox::SetItemHeight(int height) {
    SetEntryHeight(this, height);
}

void TFileListBox::SetDirectory(const QString& directory) {
    const QString canonical = Enterable(directory);
    if (canonical == directory_)
        return;
    directory_ = canonical;
    ReadFileNames();
}

void TFileListBox::SetMask(const QString& mask) {
    if (mask == mask_)
        return;
    mask_ = mask;
    ReadFileNames();
}

void TFileListBox::ReadFileNames() {
    clear();
    const std::vector<QRegularExpression> patterns = MaskPatterns(mask_);
    QStringList names;
    // Ordinary files only: no directories, no hidden files, no devices, pipes or sockets.
    for (const QString& name : QDir(directory_).entryList(QDir::Files, QDir::NoSort)) {
        if (std::any_of(patterns.begin(), patterns.end(), [&](const QRegularExpression& pattern) {
                return pattern.match(name).hasMatch();
            }))
            names.push_back(name);
    }
    SortNames(names);
    addItems(names);
}

QString TFileListBox::FileName() const {
    const int index = currentRow();
    if (index < 0 || count() == 0)
        return {};
    const QListWidgetItem* entry = item(index);
    if (entry == nullptr || !entry->isSelected())
        return {};
    return QDir::toNativeSeparators(Join(directory_, entry->text()));
}

void TFileListBox::keyPressEvent(QKeyEvent* event) {
    if (IsEnter(event)) {
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

void TFileListBox::mouseDoubleClickEvent(QMouseEvent* event) {
    QListWidget::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton && OnDblClick)
        Dispatch([this] { OnDblClick(this); });
}

// The directory list.

TDirectoryListBox::TDirectoryListBox(QWidget* parent) : QListWidget(parent) {
    PrepareList(this);
    directory_ = Enterable(CurrentDirectory());
    BuildList();
}

void TDirectoryListBox::SetBounds(int left, int top, int width, int height) {
    setGeometry(left, top, width, height);
}

void TDirectoryListBox::SetItemHeight(int height) {
    SetEntryHeight(this, height);
}

void TDirectoryListBox::SetDirectory(const QString& directory) {
    const QString canonical = Enterable(directory);
    if (canonical == directory_)
        return;
    directory_ = canonical;
    BuildList();
    if (fileList_ != nullptr)
        fileList_->SetDirectory(directory_);
    if (driveCombo_ != nullptr)
        driveCombo_->NoteDirectory(directory_);
}

void TDirectoryListBox::SetFileList(TFileListBox* fileList) {
    fileList_ = fileList;
    if (fileList_ != nullptr)
        fileList_->SetDirectory(directory_);
}

void TDirectoryListBox::BuildList() {
    clear();
    const QStyle* style = QApplication::style();
    const QIcon open = style->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closed = style->standardIcon(QStyle::SP_DirClosedIcon);
    const auto add = [&](const QIcon& icon, const QString& name, const QString& path, int level) {
        auto* entry = new QListWidgetItem(icon, name);
        entry->setData(PathRole, path);
        entry->setData(LevelRole, level);
        addItem(entry);
    };

    const QStringList parts = directory_.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path = QStringLiteral("/");
    add(open, QDir::toNativeSeparators(path), path, 0);
    for (int level = 1; level <= parts.size(); ++level) {
        path = Join(path, parts[level - 1]);
        add(open, parts[level - 1], path, level);
    }
    const int current = count() - 1;

    QStringList subdirectories =
        QDir(directory_).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    SortNames(subdirectories);
    for (const QString& name : subdirectories)
        add(closed, name, Join(directory_, name), static_cast<int>(parts.size()) + 1);

    setCurrentRow(current);
}

void TDirectoryListBox::OpenEntry(int row) {
    if (const QListWidgetItem* entry = item(row))
        SetDirectory(entry->data(PathRole).toString());
}

void TDirectoryListBox::keyPressEvent(QKeyEvent* event) {
    if (IsEnter(event)) {
        event->accept();
        Dispatch([this] { OpenEntry(currentRow()); });
        return;
    }
    QListWidget::keyPressEvent(event);
}

void TDirectoryListBox::mouseDoubleClickEvent(QMouseEvent* event) {
    QListWidget::mouseDoubleClickEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    const QModelIndex entry = indexAt(event->position().toPoint());
    if (entry.isValid())
        Dispatch([this, row = entry.row()] { OpenEntry(row); });
}

// The drives.

TDriveComboBox::TDriveComboBox(QWidget* parent) : QComboBox(parent) {
    drives_ = ReadDrives();
    const QString start = Enterable(CurrentDirectory());
    for (const TDrive& drive : drives_) {
        const QString shown = QDir::toNativeSeparators(drive.root);
        addItem(DriveIcon(drive.type), drive.name.isEmpty() ? shown
                                                            : shown + QStringLiteral("  [") +
                                                                  drive.name + QLatin1Char(']'));
    }
    NoteDirectory(start);
    connect(this, &QComboBox::activated, this,
            [this](int index) { Dispatch([this, index] { ChooseDrive(index); }); });
}

void TDriveComboBox::SetBounds(int left, int top, int width, int height) {
    setGeometry(left, top, width, height);
}

int TDriveComboBox::DriveOf(const QString& directory) const {
    int best = 0;
    qsizetype bestLength = -1;
    for (std::size_t i = 0; i < drives_.size(); ++i) {
        const QString& root = drives_[i].root;
        const bool holds = root == QLatin1String("/") || directory == root ||
                           directory.startsWith(root + QLatin1Char('/'));
        if (holds && root.size() > bestLength) {
            best = static_cast<int>(i);
            bestLength = root.size();
        }
    }
    return best;
}

void TDriveComboBox::NoteDirectory(const QString& directory) {
    const int drive = DriveOf(directory);
    drives_[static_cast<std::size_t>(drive)].directory = directory;
    setCurrentIndex(drive);
}

void TDriveComboBox::SetDirList(TDirectoryListBox* dirList) {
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
    if (DriveOf(dirList_->Directory()) == index) {
        setCurrentIndex(index);
        return;
    }
    try {
        dirList_->SetDirectory(drives_[static_cast<std::size_t>(index)].directory);
    } catch (...) {
        // The selector goes on showing the drive that the lists are on.
        setCurrentIndex(DriveOf(dirList_->Directory()));
        throw;
    }
}

// The file types.

TFilterComboBox::TFilterComboBox(QWidget* parent) : QComboBox(parent) {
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
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        addItem(parts[i], parts[i + 1]);
    setCurrentIndex(count() > 0 ? 0 : -1);
    if (fileList_ != nullptr)
        fileList_->SetMask(Mask());
}

QString TFilterComboBox::Mask() const {
    return currentIndex() < 0 ? QStringLiteral("*.*") : currentData().toString();
}

void TFilterComboBox::SetFileList(TFileListBox* fileList) {
    fileList_ = fileList;
    if (fileList_ != nullptr)
        fileList_->SetMask(Mask());
}

} // namespace kestrane::platform
