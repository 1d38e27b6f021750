#include "FileControls.h"

#include "platform/browse/DirectoryListing.h"
#include "platform/browse/DisplayName.h"
#include "platform/browse/FileMask.h"
#include "platform/browse/FileName.h"
#include "platform/browse/NameOrder.h"
#include "platform/browse/PathLevels.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QStyle>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <algorithm>
#include <unordered_set>

namespace kestrane::platform {

namespace {

constexpr int PathRole = Qt::UserRole; // the bytes of an entry's name or path

constexpr int LevelRole = Qt::UserRole + 1;
constexpr int LevelIndent = 10; // pixels per level of the directory list

bool IsEnter(const QKeyEvent* event) {
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

QByteArray Bytes(const std::string& text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::string Bytes(const QVariant& value) {
    return value.toByteArray().toStdString();
}

QString Shown(std::string_view bytes) {
    return QString::fromStdString(browse::DisplayName(bytes));
}

std::vector<std::string> Subdirectories(const std::string& directory) {
    std::vector<std::string> names = browse::ReadNames(directory, browse::EntryKind::Directory);
    browse::SortNames(names);
    return names;
}

// The height of every entry, and for the directory list the indent of each level.
class EntryDelegate : public QStyledItemDelegate {
public:
    explicit EntryDelegate(QAbstractItemView* view) : QStyledItemDelegate(view), view_(view) {}

    int height = 16;
    int currentLevel = 0; // of the directory list: the level of its current directory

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

    // An entry with a tooltip of its own (a directory's full path) shows it; otherwise a name cut
    // short to fit shows whole.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() != QEvent::ToolTip || !index.isValid())
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        const QString own = index.data(Qt::ToolTipRole).toString();
        if (!own.isEmpty()) {
            QToolTip::showText(event->globalPos(), own, view, view->visualRect(index));
        } else if (QStyledItemDelegate::sizeHint(option, index).width() + Indent(index) >
                   view->viewport()->width()) {
            QToolTip::showText(event->globalPos(), index.data(Qt::DisplayRole).toString(), view,
                               view->visualRect(index));
        } else {
            QToolTip::hideText();
        }
        return true;
    }

    int Indent(const QModelIndex& index) const {
        if (!index.data(LevelRole).isValid())
            return 0;
        // At most a quarter of the list's width, whatever the depth.
        return browse::LevelIndent(index.data(LevelRole).toInt(), currentLevel, LevelIndent,
                                   view_->viewport()->width() / 4);
    }

private:
    QAbstractItemView* view_;
};

void SetEntryHeight(QListWidget* list, int height) {
    if (auto* delegate = dynamic_cast<EntryDelegate*>(list->itemDelegate()))
        delegate->height = height;
    list->doItemsLayout();
}

void PrepareList(QListWidget* list) {
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Every entry is as high as the others, so the list need not measure each to lay them out.
    list->setUniformItemSizes(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A name too long for its room keeps its beginning and its end (a file's type, a folder's
    // number), its middle giving way.
    list->setTextElideMode(Qt::ElideMiddle);
    list->setItemDelegate(new EntryDelegate(list));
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

// A drop-down list as a screen reader sees it: its name is the one given to it ("Drive"), and what
// it shows is its value. On this system the toolkit's own reading takes the shown text as the
// name, expecting a label beside it, which these lists do not have.
// Its list of choices is its one child, and it opens and closes by the reader's action as by a
// click.
class NamedComboBox : public QAccessibleWidget {
public:
    explicit NamedComboBox(QComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    QString text(QAccessible::Text which) const override {
        const QComboBox* box = combo();
        if (which == QAccessible::Name && !box->accessibleName().isEmpty())
            return box->accessibleName();
        if (which == QAccessible::Name || which == QAccessible::Value)
            return box->currentText();
        return QAccessibleWidget::text(which);
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        state.expanded = combo()->view()->isVisible();
        state.collapsed = !state.expanded;
        return state;
    }

    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(combo()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child != nullptr && child->object() == combo()->view() ? 0 : -1;
    }

    QStringList actionNames() const override {
        return {QAccessibleActionInterface::showMenuAction(),
                QAccessibleActionInterface::pressAction()};
    }
    void doAction(const QString& action) override {
        QComboBox* box = combo();
        if (action != QAccessibleActionInterface::showMenuAction() &&
            action != QAccessibleActionInterface::pressAction()) {
            QAccessibleWidget::doAction(action);
        } else if (box->view()->isVisible()) {
            box->hidePopup();
        } else {
            box->showPopup();
        }
    }

private:
    QComboBox* combo() const { return static_cast<QComboBox*>(widget()); }
};

QAccessibleInterface* NamedComboBoxes(const QString& /*className*/, QObject* object) {
    if (dynamic_cast<TDriveComboBox*>(object) != nullptr ||
        dynamic_cast<TFilterComboBox*>(object) != nullptr)
        return new NamedComboBox(static_cast<QComboBox*>(object));
    return nullptr;
}

void ReadOutByName() {
    static const bool installed = (QAccessible::installFactory(&NamedComboBoxes), true);
    (void)installed;
}

} // namespace

// The file list.

namespace {

// The entries a long list takes in at a time: a few milliseconds' work.
constexpr std::size_t FillStep = 2000;

} // namespace

TFileListBox::TFileListBox(QWidget* parent) : TListBox(parent) {
    PrepareList(this);
    // The rest of a long list goes in while the loop runs, so that the window goes on answering.
    fill_.setInterval(0);
    connect(&fill_, &QTimer::timeout, this, [this] { AddWaiting(FillStep); });
    directory_ = browse::EnterableDirectory(browse::CurrentDirectory());
    watch_.OnChange = [this] { Refresh(); };
    watch_.Watch(directory_);
    ReadFileNames();
}

void TFileListBox::SetItemHeight(int height) {
    SetEntryHeight(this, height);
}

void TFileListBox::SetDirectory(const std::string& directory) {
    const std::string canonical = browse::ListableDirectory(directory);
    if (browse::SameDirectory(canonical, directory_))
        return;
    directory_ = canonical;
    // Watched before it is read, so that no change falls between the two.
    watch_.Watch(directory_);
    ReadFileNames();
}

void TFileListBox::SetMask(const std::string& mask) {
    if (mask == mask_)
        return;
    mask_ = mask;
    ReadFileNames();
}

void TFileListBox::ReadFileNames() {
    Fill(browse::MatchingFiles(directory_, mask_));
}

namespace {

QListWidgetItem* FileEntry(const std::string& name) {
    auto* entry = new QListWidgetItem(Shown(name));
    entry->setData(PathRole, Bytes(name));
    return entry;
}

} // namespace

void TFileListBox::Fill(const std::vector<std::string>& names) {
    clear();
    names_.clear();
    names_.reserve(names.size());
    waiting_ = names;
    AddWaiting(FillStep);
    if (names_.size() < waiting_.size())
        fill_.start();
}

void TFileListBox::AddWaiting(std::size_t most) {
    const std::size_t end = std::min(waiting_.size(), names_.size() + most);
    for (std::size_t at = names_.size(); at < end; ++at) {
        addItem(FileEntry(waiting_[at]));
        names_.push_back(waiting_[at]);
    }
    if (names_.size() == waiting_.size()) {
        fill_.stop();
        waiting_.clear();
    }
}

void TFileListBox::FinishFill() {
    if (!waiting_.empty())
        AddWaiting(waiting_.size());
}

void TFileListBox::Update(const std::vector<std::string>& names) {
    FinishFill();
    // Both lists are in the same order, so what stays of the old one is a part of the new one in
    // its order: the entries gone are taken out, the new ones put in where they belong, and the
    // rest is left as it is. A list that changed through and through is filled anew.
    const std::unordered_set<std::string> now(names.begin(), names.end());
    std::size_t gone = 0;
    for (const std::string& name : names_)
        gone += now.count(name) == 0 ? 1 : 0;
    const std::size_t kept = names_.size() - gone;
    if (gone + (names.size() - kept) > names.size() / 2 + 16) {
        Fill(names);
        return;
    }
    for (int row = count() - 1; row >= 0; --row) {
        if (now.count(names_[static_cast<std::size_t>(row)]) == 0) {
            delete takeItem(row);
            names_.erase(names_.begin() + row);
        }
    }
    for (std::size_t at = 0; at < names.size(); ++at) {
        if (at < names_.size() && names_[at] == names[at])
            continue;
        insertItem(static_cast<int>(at), FileEntry(names[at]));
        names_.insert(names_.begin() + static_cast<std::ptrdiff_t>(at), names[at]);
    }
}

void TFileListBox::Refresh() {
    // Removed or renamed away, the directory leaves the list on the nearest level still there.
    if (const std::string nearest = browse::NearestExistingDirectory(directory_);
        !browse::SameDirectory(nearest, directory_)) {
        SetDirectory(nearest);
        return;
    }
    watch_.Watch(directory_);
    FinishFill();
    const std::vector<std::string> names = browse::MatchingFiles(directory_, mask_);
    if (names == names_)
        return;
    const std::string selected =
        FileName().empty() ? std::string() : Bytes(currentItem()->data(PathRole));
    const int scrolled = verticalScrollBar()->value();
    Update(names);
    verticalScrollBar()->setValue(scrolled);
    // The selected file stays selected while it is there; nothing else is outlined in its place.
    if (selected.empty() || !SelectFile(selected)) {
        clearSelection();
        setCurrentIndex({});
    }
}

std::string TFileListBox::FileName() const {
    const int index = currentRow();
    if (index < 0 || count() == 0)
        return {};
    const QListWidgetItem* entry = item(index);
    if (entry == nullptr || !entry->isSelected())
        return {};
    return browse::FileName(directory_, Bytes(entry->data(PathRole)));
}

bool TFileListBox::SelectFile(const std::string& name) {
    FinishFill();
    const auto found = std::find(names_.begin(), names_.end(), name);
    if (found != names_.end()) {
        setCurrentRow(static_cast<int>(found - names_.begin()));
        return true;
    }
    clearSelection();
    setCurrentIndex({});
    return false;
}

void TFileListBox::keyPressEvent(QKeyEvent* event) {
    if (IsEnter(event)) {
        event->accept();
        return;
    }
    TListBox::keyPressEvent(event);
}

void TFileListBox::mouseDoubleClickEvent(QMouseEvent* event) {
    TListBox::mouseDoubleClickEvent(event);
    // Beside the entries the click keeps the selection, but it chose no file.
    if (event->button() == Qt::LeftButton && OnDblClick &&
        indexAt(event->position().toPoint()).isValid())
        Dispatch([this] { OnDblClick(this); });
}

// The directory list.

TDirectoryListBox::TDirectoryListBox(QWidget* parent) : TListBox(parent) {
    PrepareList(this);
    directory_ = browse::EnterableDirectory(browse::CurrentDirectory());
    watch_.OnChange = [this] { Refresh(); };
    watch_.Watch(directory_);
    BuildList(Subdirectories(directory_));
}

void TDirectoryListBox::SetItemHeight(int height) {
    SetEntryHeight(this, height);
}

void TDirectoryListBox::SetDirectory(const std::string& directory) {
    // One that cannot be listed is refused before anything changes, so the lists stay as they are.
    const std::string canonical = browse::ListableDirectory(directory);
    if (browse::SameDirectory(canonical, directory_))
        return;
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
    if (fileList_ != nullptr)
        fileList_->SetDirectory(directory_);
}

void TDirectoryListBox::BuildList(const std::vector<std::string>& subdirectories) {
    clear();
    const QStyle* style = QApplication::style();
    const QIcon open = style->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closed = style->standardIcon(QStyle::SP_DirClosedIcon);
    const auto add = [&](const QIcon& icon, const std::string& name, const std::string& path,
                         int level) {
        auto* entry = new QListWidgetItem(icon, Shown(name));
        entry->setData(PathRole, Bytes(path));
        entry->setData(LevelRole, level);
        entry->setToolTip(Shown(path));
        addItem(entry);
    };

    const std::vector<browse::PathLevel> levels =
        browse::PathLevels(directory_, browse::NativeSeparator);
    if (auto* delegate = dynamic_cast<EntryDelegate*>(itemDelegate()))
        delegate->currentLevel = static_cast<int>(levels.size()) - 1;
    int level = 0;
    for (const browse::PathLevel& part : levels)
        add(open, part.name, part.path, level++);
    const int current = count() - 1;

    subdirectories_ = subdirectories;
    for (const std::string& name : subdirectories_)
        add(closed, name, browse::FileName(directory_, name), level);

    setCurrentRow(current);
    // The current directory near the top, under two levels of its path, so that its
    // subdirectories show below it.
    scrollToItem(item(std::max(0, current - 2)), QAbstractItemView::PositionAtTop);
}

void TDirectoryListBox::Refresh() {
    if (const std::string nearest = browse::NearestExistingDirectory(directory_);
        !browse::SameDirectory(nearest, directory_)) {
        SetDirectory(nearest);
        return;
    }
    watch_.Watch(directory_);
    const std::vector<std::string> subdirectories = Subdirectories(directory_);
    if (subdirectories == subdirectories_)
        return;
    const std::string selected =
        currentItem() != nullptr ? Bytes(currentItem()->data(PathRole)) : std::string();
    const int scrolled = verticalScrollBar()->value();
    BuildList(subdirectories);
    verticalScrollBar()->setValue(scrolled);
    for (int row = 0; row < count(); ++row) {
        if (Bytes(item(row)->data(PathRole)) == selected) {
            setCurrentRow(row);
            break;
        }
    }
}

int TDirectoryListBox::EntryIndent(int row) const {
    const auto* delegate = dynamic_cast<const EntryDelegate*>(itemDelegate());
    return delegate != nullptr && row >= 0 && row < count()
               ? delegate->Indent(model()->index(row, 0))
               : 0;
}

void TDirectoryListBox::OpenEntry(int row) {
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
    const QModelIndex entry = indexAt(event->position().toPoint());
    if (entry.isValid())
        Dispatch([this, row = entry.row()] { OpenEntry(row); });
}

// The drives.

TDriveComboBox::TDriveComboBox(QWidget* parent) : TControl(parent) {
    ReadOutByName();
    // A long mount path keeps its beginning and its last part; the whole caption is the tooltip.
    view()->setTextElideMode(Qt::ElideMiddle);
    connect(this, &QComboBox::currentIndexChanged, this, [this] { setToolTip(currentText()); });
    ListDrives(browse::ReadDrives());
    NoteDirectory(browse::EnterableDirectory(browse::CurrentDirectory()));
    connect(this, &QComboBox::activated, this,
            [this](int index) { Dispatch([this, index] { ChooseDrive(index); }); });
    if (mounts_.Descriptor() >= 0) {
        mountNotifier_ =
            std::make_unique<QSocketNotifier>(mounts_.Descriptor(), QSocketNotifier::Exception);
        connect(mountNotifier_.get(), &QSocketNotifier::activated, this,
                [this] { Dispatch([this] { FollowMounts(); }); });
    }
}

TDriveComboBox::~TDriveComboBox() = default;

void TDriveComboBox::ListDrives(std::vector<TDrive> drives) {
    // A drive that stays keeps the directory it was left in.
    for (TDrive& drive : drives) {
        const auto known = std::find_if(drives_.begin(), drives_.end(),
                                        [&](const TDrive& old) { return old.root == drive.root; });
        if (known != drives_.end())
            drive.directory = known->directory;
    }
    const QSignalBlocker quiet(this);
    clear();
    drives_ = std::move(drives);
    for (const TDrive& drive : drives_) {
        const QString caption = QString::fromStdString(browse::DriveCaption(drive));
        addItem(DriveIcon(drive.type), caption);
        setItemData(count() - 1, caption, Qt::ToolTipRole);
    }
}

void TDriveComboBox::FollowMounts() {
    mounts_.Drain();
    const std::string shown = dirList_ != nullptr ? dirList_->Directory()
                              : currentIndex() >= 0 && !drives_.empty()
                                  ? Drive().directory
                                  : browse::CurrentDirectory();
    ListDrives(browse::ReadDrives());
    NoteDirectory(shown);
}

void TDriveComboBox::paintEvent(QPaintEvent* /*event*/) {
    // As the toolkit paints it, but with the caption cut in the middle where it is too long.
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect room =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    option.currentText = fontMetrics().elidedText(
        option.currentText, Qt::ElideMiddle,
        room.width() - (option.currentIcon.isNull() ? 0 : iconSize().width() + 4));
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

int TDriveComboBox::DriveOf(const std::string& directory) const {
    return browse::DriveOf(drives_, directory);
}

void TDriveComboBox::NoteDirectory(const std::string& directory) {
    const int drive = DriveOf(directory);
    drives_[static_cast<std::size_t>(drive)].directory = directory;
    setCurrentIndex(drive);
    setToolTip(currentText());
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
        // The directory left there may have gone meanwhile; the drive opens on what is left.
        dirList_->SetDirectory(
            browse::NearestExistingDirectory(drives_[static_cast<std::size_t>(index)].directory));
    } catch (...) {
        // The selector goes on showing the drive that the lists are on.
        setCurrentIndex(DriveOf(dirList_->Directory()));
        throw;
    }
}

// The file types.

TFilterComboBox::TFilterComboBox(QWidget* parent) : TControl(parent) {
    ReadOutByName();
    SetFilter("All files (*.*)|*.*");
    connect(this, &QComboBox::activated, this, [this](int index) {
        Dispatch([this, index] {
            if (fileList_ != nullptr && index >= 0)
                fileList_->SetMask(itemData(index).toString().toStdString());
        });
    });
}

void TFilterComboBox::SetFilter(const std::string& filter) {
    filter_ = filter;
    clear();
    const QStringList parts = QString::fromStdString(filter).split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        addItem(parts[i], parts[i + 1]);
    setCurrentIndex(count() > 0 ? 0 : -1);
    if (fileList_ != nullptr)
        fileList_->SetMask(Mask());
}

std::string TFilterComboBox::Mask() const {
    return currentIndex() < 0 ? std::string("*.*") : currentData().toString().toStdString();
}

void TFilterComboBox::SetFileList(TFileListBox* fileList) {
    fileList_ = fileList;
    if (fileList_ != nullptr)
        fileList_->SetMask(Mask());
}

} // namespace kestrane::platform
