#include "app/ConverterDlg.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDirIterator>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include "app/AboutDlg.h"
#include "app/BatchProgress.h"
#include "app/BatchSummaryDlg.h"
#include "app/ConverterApp.h"
#include "app/DialogUnits.h"
#include "app/Translations.h"
#include "app/WebView.h"
#include "batch/FormatNames.h"
#include "batch/ParallelBatch.h"

namespace {

// The order of the sorted list and drop-down: letters compare without regard to case, so "b"
// comes before "C" as a reader expects; ties fall back to the exact text so names differing
// only in case still get a fixed order.
bool SortsBefore(const QString& a, const QString& b)
{
    const int folded = QString::compare(a, b, Qt::CaseInsensitive);
    return folded != 0 ? folded < 0 : QString::compare(a, b, Qt::CaseSensitive) < 0;
}

class SortedItem : public QListWidgetItem {
public:
    using QListWidgetItem::QListWidgetItem;
    bool operator<(const QListWidgetItem& other) const override { return SortsBefore(text(), other.text()); }
};

// Rows as tall as the names' ink: the Ming faces draw underscores and descenders below the
// descent they declare, and a row of the font's height cut off the underscore of "_Kolvex".
class WholeNameDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(qMax(size.height(), ListRowHeight(option.font)));
        return size;
    }
};

// Inserts like an add-string message into a sorted drop-down: after every item that does not
// sort after it.
void AddSorted(QComboBox* combo, const QString& text)
{
    int position = combo->count();
    for (int i = 0; i < combo->count(); ++i) {
        if (SortsBefore(text, combo->itemText(i))) {
            position = i;
            break;
        }
    }
    combo->insertItem(position, text);
}

// What a drop brings: existing files as the file dialog would choose them, and folders.
struct Dropped {
    QStringList files;
    QStringList folders;
    bool Empty() const { return files.isEmpty() && folders.isEmpty(); }
};

Dropped DroppedItems(const QMimeData* data)
{
    Dropped dropped;
    if (!data || !data->hasUrls()) return dropped;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) continue;
        const QFileInfo file(url.toLocalFile());
        if (file.isFile()) dropped.files << file.absoluteFilePath();
        else if (file.isDir()) dropped.folders << file.absoluteFilePath();
    }
    return dropped;
}

// The targets whose encoders take a quality: JPEG, JPEG 2000 and TIFF, whose colour pages are
// written with JPEG compression.
bool TakesQuality(const QString& item)
{
    const FormatName* name = FindFormatName(QFile::encodeName(item).toStdString());
    if (!name) return false;
    return name->format == FORMAT_JPG || name->format == FORMAT_JP2 || name->format == FORMAT_JPC ||
           name->format == FORMAT_TIF;
}

// A label as wide as its text needs, at least the width given and at most the room there is.
void FitLabelWidth(QLabel* label, int width, int room)
{
    const int needed = label->fontMetrics().horizontalAdvance(label->text()) + 2 * label->margin() + 1;
    label->resize(qMin(qMax(width, needed), qMax(width, room)), label->height());
}

}  // namespace

QStringList ReadableFilesIn(const QString& folder)
{
    QStringList files;
    // Hidden files and folders stay out, as they do in a file manager; links to folders are
    // not followed, so a link back up the tree cannot make the walk endless.
    QDirIterator walk(folder, QDir::Files, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const std::string name = QFile::encodeName(walk.fileName()).toStdString();
        if (name.find("_Kolvex.") != std::string::npos) continue;
        if (FormatFromExtension(ExtensionOf(name)) == FORMAT_UNKNOWN) continue;
        files << path;
    }
    return files;
}

int ListRowHeight(const QFont& font)
{
    const QFontMetrics metrics(font);
    const QRect ink = metrics.boundingRect(QStringLiteral("转_Kolvex gjpqy|ÅÉ"));
    // One pixel of air above and below the ink.
    return qMax(metrics.height(), ink.height()) + 2;
}

CConverterDlg::CConverterDlg(QWidget* parent) : QDialog(parent), icon(ApplicationIcon())
{
    setWindowTitle(kApplicationName);
    // Caption and window menu, no minimise or maximise box, not resizable.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(icon);
    setFont(DialogFont());
    const DialogUnits units(DialogUnitsFont());

    // Created in template order, which is also the tab order.
    convertButton = new QPushButton(tr("转换"), this);
    convertButton->setObjectName("convertButton");
    convertButton->setGeometry(units.Rect(354, 91, 62, 22));
    convertButton->setDefault(true);

    fileList = new QListWidget(this);
    fileList->setObjectName("fileList");
    fileList->setGeometry(units.Rect(7, 7, 336, 125));
    fileList->setSortingEnabled(true);
    fileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The list has a vertical scroll bar only; long paths keep their file name in view.
    fileList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    fileList->setTextElideMode(Qt::ElideMiddle);
    fileList->setItemDelegate(new WholeNameDelegate(fileList));
    fileList->setAcceptDrops(true);
    fileList->viewport()->installEventFilter(this);

    addFilesButton = new QPushButton(tr("获取多个文件"), this);
    addFilesButton->setObjectName("addFilesButton");
    addFilesButton->setGeometry(units.Rect(354, 7, 62, 22));

    formatLabel = new QLabel(tr("转换格式"), this);
    formatLabel->setObjectName("formatLabel");
    formatLabel->setTextFormat(Qt::PlainText);
    formatLabel->setGeometry(units.Rect(355, 46, 43, 10));
    // The template's width holds the Chinese text; a longer translation takes the room up to
    // the window's margin.
    FitLabelWidth(formatLabel, units.X(43), units.X(426 - 7 - 355));

    formatCombo = new QComboBox(this);
    formatCombo->setObjectName("formatCombo");
    formatCombo->setEditable(false);
    for (const FormatName& format : kFormatNames) AddSorted(formatCombo, QString::fromStdString(ItemText(format)));
    // A drop-down list's height in the template is that of the open list; the closed box
    // takes the height its font needs.
    formatCombo->setGeometry(units.X(354), units.Y(62), units.X(62), formatCombo->sizeHint().height());
    formatCombo->setMaxVisibleItems(qMax(1, (units.Y(110) - formatCombo->height()) / fontMetrics().height()));
    formatCombo->setCurrentIndex(-1);

    const QString language = WindowLanguage();
    webView = CreateWebView(StartPage(QSettings(), language), language, this);
    webView->setObjectName("webView");
    webView->setGeometry(units.Rect(7, 139, 412, 53));
    webView->setFocusPolicy(Qt::StrongFocus);

    QWidget* rows = CreateOptionRows(units);
    setFixedSize(units.X(426), rows->geometry().bottom() + 1 + units.Y(7));

    setTabOrder(convertButton, fileList);
    setTabOrder(fileList, addFilesButton);
    setTabOrder(addFilesButton, formatCombo);
    setTabOrder(formatCombo, webView);
    setTabOrder(webView, addFolderButton);
    setTabOrder(addFolderButton, removeButton);
    setTabOrder(removeButton, clearButton);
    setTabOrder(clearButton, qualitySpin);
    setTabOrder(qualitySpin, metadataCombo);
    setTabOrder(metadataCombo, colourCombo);
    setTabOrder(colourCombo, gifTrueColourCheck);
    setTabOrder(gifTrueColourCheck, outputEdit);
    setTabOrder(outputEdit, outputBrowseButton);

    // Delete works with the focus in the list; the list's menu shows the same actions.
    removeAction = new QAction(tr("移除(&R)"), fileList);
    removeAction->setShortcut(QKeySequence::Delete);
    removeAction->setShortcutContext(Qt::WidgetShortcut);
    fileList->addAction(removeAction);
    clearAction = new QAction(tr("清空列表(&L)"), fileList);
    fileList->setContextMenuPolicy(Qt::CustomContextMenu);

    connect(convertButton, &QPushButton::clicked, this, &CConverterDlg::OnOK);
    connect(addFilesButton, &QPushButton::clicked, this, &CConverterDlg::OnAddFiles);
    connect(addFolderButton, &QPushButton::clicked, this, &CConverterDlg::OnAddFolder);
    connect(removeButton, &QPushButton::clicked, this, &CConverterDlg::OnRemove);
    connect(clearButton, &QPushButton::clicked, this, &CConverterDlg::OnClear);
    connect(outputBrowseButton, &QPushButton::clicked, this, &CConverterDlg::OnChooseOutputFolder);
    connect(removeAction, &QAction::triggered, this, &CConverterDlg::OnRemove);
    connect(clearAction, &QAction::triggered, this, &CConverterDlg::OnClear);
    connect(fileList, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { ShowListMenu(fileList->viewport()->mapToGlobal(at)); });
    connect(fileList, &QListWidget::itemSelectionChanged, this, &CConverterDlg::UpdateControls);
    connect(fileList->model(), &QAbstractItemModel::rowsInserted, this, &CConverterDlg::UpdateControls);
    connect(fileList->model(), &QAbstractItemModel::rowsRemoved, this, &CConverterDlg::UpdateControls);
    connect(fileList->model(), &QAbstractItemModel::modelReset, this, &CConverterDlg::UpdateControls);
    connect(formatCombo, &QComboBox::currentIndexChanged, this, &CConverterDlg::UpdateControls);
    connect(qualitySpin, &QSpinBox::valueChanged, this, [](int value) { QSettings().setValue(kQualityKey, value); });
    connect(metadataCombo, &QComboBox::currentIndexChanged, this,
            [](int index) { QSettings().setValue(kMetadataKey, index); });
    connect(colourCombo, &QComboBox::currentIndexChanged, this,
            [](int index) { QSettings().setValue(kColourKey, index); });
    connect(gifTrueColourCheck, &QCheckBox::toggled, this,
            [](bool checked) { QSettings().setValue(kGifTrueColourKey, checked); });
    connect(outputEdit, &QLineEdit::textChanged, this,
            [](const QString& text) { QSettings().setValue(kOutputFolderKey, text); });
    UpdateControls();
    convertButton->setFocus();
}

QWidget* CConverterDlg::CreateOptionRows(const DialogUnits& units)
{
    // Below the template's controls, laid out by their texts so that every language fits.
    auto* rows = new QWidget(this);
    rows->setObjectName("optionRows");

    addFolderButton = new QPushButton(tr("添加文件夹"), rows);
    addFolderButton->setObjectName("addFolderButton");
    removeButton = new QPushButton(tr("移除"), rows);
    removeButton->setObjectName("removeButton");
    clearButton = new QPushButton(tr("清空列表"), rows);
    clearButton->setObjectName("clearButton");

    qualityLabel = new QLabel(tr("质量"), rows);
    qualityLabel->setObjectName("qualityLabel");
    qualitySpin = new QSpinBox(rows);
    qualitySpin->setObjectName("qualitySpin");
    qualitySpin->setRange(1, 100);
    qualitySpin->setValue(qBound(1, QSettings().value(kQualityKey, kDefaultQuality).toInt(), 100));
    qualitySpin->setToolTip(tr("JPEG、JPEG 2000 与彩色 TIFF 的压缩质量（1–100）"));
    qualityLabel->setBuddy(qualitySpin);

    metadataLabel = new QLabel(tr("元数据"), rows);
    metadataLabel->setObjectName("metadataLabel");
    metadataCombo = new QComboBox(rows);
    metadataCombo->setObjectName("metadataCombo");
    metadataCombo->addItem(tr("全部保留"));
    metadataCombo->addItem(tr("去除位置"));
    metadataCombo->addItem(tr("全部去除"));
    metadataCombo->setCurrentIndex(qBound(0, QSettings().value(kMetadataKey, 0).toInt(), 2));
    metadataCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    metadataCombo->setToolTip(tr("输出文件保留的 EXIF、XMP、IPTC 与 ICC 数据"));
    metadataLabel->setBuddy(metadataCombo);
    colourLabel = new QLabel(tr("色彩"), rows);
    colourLabel->setObjectName("colourLabel");
    colourCombo = new QComboBox(rows);
    colourCombo->setObjectName("colourCombo");
    colourCombo->addItem(tr("保留配置文件"));
    colourCombo->addItem(tr("转换为 sRGB"));
    colourCombo->setCurrentIndex(qBound(0, QSettings().value(kColourKey, 0).toInt(), 1));
    colourCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    colourCombo->setToolTip(tr("保留图片的 ICC 配置文件，或把颜色转换为 sRGB 并不写配置文件"));
    colourLabel->setBuddy(colourCombo);
    gifTrueColourCheck = new QCheckBox(tr("GIF 真彩色"), rows);
    gifTrueColourCheck->setObjectName("gifTrueColourCheck");
    gifTrueColourCheck->setChecked(QSettings().value(kGifTrueColourKey, false).toBool());
    gifTrueColourCheck->setToolTip(tr("GIF 保留真彩色图片的全部颜色，分成每块 256 色的多帧（无损，文件较大）"));

    outputLabel = new QLabel(tr("输出文件夹"), rows);
    outputLabel->setObjectName("outputLabel");
    outputEdit = new QLineEdit(rows);
    outputEdit->setObjectName("outputEdit");
    outputEdit->setPlaceholderText(tr("与原文件相同"));
    outputEdit->setText(QSettings().value(kOutputFolderKey).toString());
    outputLabel->setBuddy(outputEdit);
    outputBrowseButton = new QPushButton(tr("浏览…"), rows);
    outputBrowseButton->setObjectName("outputBrowseButton");

    for (QPushButton* button : {addFolderButton, removeButton, clearButton, outputBrowseButton}) button->setAutoDefault(false);
    for (QLabel* label : {qualityLabel, metadataLabel, colourLabel, outputLabel}) label->setTextFormat(Qt::PlainText);

    auto* listRow = new QHBoxLayout;
    listRow->addWidget(addFolderButton);
    listRow->addWidget(removeButton);
    listRow->addWidget(clearButton);
    listRow->addStretch();
    auto* optionRow = new QHBoxLayout;
    optionRow->addWidget(qualityLabel);
    optionRow->addWidget(qualitySpin);
    optionRow->addSpacing(units.X(10));
    optionRow->addWidget(metadataLabel);
    optionRow->addWidget(metadataCombo);
    optionRow->addSpacing(units.X(10));
    optionRow->addWidget(colourLabel);
    optionRow->addWidget(colourCombo);
    optionRow->addStretch(1);
    // The GIF choice below them, so that the combos keep their full texts in every language.
    auto* gifRow = new QHBoxLayout;
    gifRow->addWidget(gifTrueColourCheck);
    gifRow->addStretch(1);
    // The output folder on a row of its own, so that every label keeps its full text.
    auto* outputRow = new QHBoxLayout;
    outputRow->addWidget(outputLabel);
    outputRow->addWidget(outputEdit, 1);
    outputRow->addWidget(outputBrowseButton);
    auto* layout = new QVBoxLayout(rows);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(units.Y(4));
    layout->addLayout(listRow);
    layout->addLayout(optionRow);
    layout->addLayout(gifRow);
    layout->addLayout(outputRow);
    rows->setGeometry(units.X(7), units.Y(199), units.X(412), layout->sizeHint().height());
    return rows;
}

void CConverterDlg::UpdateControls()
{
    removeButton->setEnabled(!fileList->selectedItems().isEmpty());
    removeAction->setEnabled(removeButton->isEnabled());
    clearButton->setEnabled(fileList->count() > 0);
    clearAction->setEnabled(clearButton->isEnabled());
    const bool quality = TakesQuality(formatCombo->currentText());
    qualityLabel->setEnabled(quality);
    qualitySpin->setEnabled(quality);
    const FormatName* target = FindFormatName(QFile::encodeName(formatCombo->currentText()).toStdString());
    gifTrueColourCheck->setEnabled(target != nullptr && target->format == FORMAT_GIF);
}

void CConverterDlg::AddPaths(const QStringList& paths)
{
    for (const QString& path : paths) fileList->addItem(new SortedItem(path));
}

void CConverterDlg::AddFolder(const QString& folder)
{
    const QStringList files = ReadableFilesIn(folder);
    if (files.isEmpty()) {
        ShowMessage(tr("文件夹中没有 Kolvex 能读取的图像：%1").arg(QDir::toNativeSeparators(folder)));
        return;
    }
    AddPaths(files);
}

void CConverterDlg::OnAddFolder()
{
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    AddFolder(dialog.selectedFiles().constFirst());
}

void CConverterDlg::OnRemove()
{
    const QList<QListWidgetItem*> selected = fileList->selectedItems();
    if (selected.isEmpty()) return;
    // The entry that takes the place of the first removed one is selected, so Delete can be
    // pressed again.
    int first = fileList->count();
    for (QListWidgetItem* item : selected) first = qMin(first, fileList->row(item));
    qDeleteAll(selected);
    if (fileList->count() > 0) fileList->setCurrentRow(qMin(first, fileList->count() - 1));
}

void CConverterDlg::OnClear()
{
    fileList->clear();
}

void CConverterDlg::OnChooseOutputFolder()
{
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    if (!outputEdit->text().isEmpty()) dialog.setDirectory(outputEdit->text());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    outputEdit->setText(QDir::toNativeSeparators(dialog.selectedFiles().constFirst()));
}

QStringList CConverterDlg::Entries() const
{
    QStringList entries;
    for (int i = 0; i < fileList->count(); ++i) entries << fileList->item(i)->text();
    return entries;
}

void CConverterDlg::OnAddFiles()
{
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    // One filter, shown as "Files All Files (*.*)"; its pattern is * since names without a
    // full stop are files too.
    dialog.setNameFilter(QStringLiteral("Files All Files (*.*) (*)"));
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    // Every chosen file is taken, however long the selection's names are together.
    if (dialog.exec() != QDialog::Accepted) return;
    AddPaths(dialog.selectedFiles());
}

void CConverterDlg::OnOK()
{
    formatText = formatCombo->currentText();
    if (formatText.isEmpty()) {
        RequestFormatChoice();
        return;
    }
    std::vector<std::string> entries;
    for (const QString& entry : Entries()) entries.push_back(QFile::encodeName(entry).toStdString());
    if (entries.empty()) return;
    EntryOptions options;
    options.quality = qualitySpin->value();
    const int metadata = metadataCombo->currentIndex();
    options.strip = metadata == 2 ? MetadataStrip::kAll : metadata == 1 ? MetadataStrip::kGps : MetadataStrip::kNone;
    options.colour = colourCombo->currentIndex() == 1 ? ColourOutput::kSrgb : ColourOutput::kKeepProfile;
    options.gifTrueColour = gifTrueColourCheck->isChecked();
    QString outputFolder = outputEdit->text().trimmed();
    if (!outputFolder.isEmpty()) {
        const QFileInfo folder(outputFolder);
        if (!folder.isDir()) {
            ShowMessage(tr("输出文件夹不存在：%1").arg(outputFolder));
            return;
        }
        outputFolder = folder.absoluteFilePath();
        options.outputDir = QFile::encodeName(outputFolder).toStdString();
    }
    // Stays open afterwards: the list can be converted again, to another format.
    const BatchRunResult run = RunBatchWithProgress(this, entries, formatText.toStdString(), options,
                                                    jobs > 0 ? jobs : DefaultJobs());
    CBatchSummaryDlg summary(run, outputFolder, this);
    summary.exec();
}

void CConverterDlg::RequestFormatChoice()
{
    ShowMessage(tr("请选择目标文件类型"));
}

void CConverterDlg::ShowMessage(const QString& text)
{
    QMessageBox message(QMessageBox::NoIcon, kApplicationName, text, QMessageBox::Ok, this);
    message.exec();
}

void CConverterDlg::OnSysCommand(int command)
{
    if ((command & 0xFFF0) == kAboutCommand) {
        CAboutDlg about(this);
        about.exec();
    } else if ((command & 0xFFF0) == kCloseCommand) {
        reject();
    }
}

void CConverterDlg::AddWindowMenuItems(QMenu& menu)
{
    menu.addAction(tr("关闭(&C)"))->setData(kCloseCommand);
    menu.addSeparator();
    menu.addAction(tr("关于 Kolvex(&A)..."))->setData(kAboutCommand);
}

void CConverterDlg::ShowWindowMenu(const QPoint& globalPosition)
{
    QMenu menu(this);
    AddWindowMenuItems(menu);
    if (QAction* chosen = menu.exec(globalPosition)) OnSysCommand(chosen->data().toInt());
}

void CConverterDlg::ShowListMenu(const QPoint& globalPosition)
{
    // The list's own actions, then what the window menu offers, so the about box stays one
    // right click away.
    QMenu menu(this);
    menu.addAction(removeAction);
    menu.addAction(clearAction);
    menu.addSeparator();
    AddWindowMenuItems(menu);
    QAction* chosen = menu.exec(globalPosition);
    if (chosen && chosen->data().isValid()) OnSysCommand(chosen->data().toInt());
}

void CConverterDlg::contextMenuEvent(QContextMenuEvent* event)
{
    // A right click anywhere the controls leave it to the window. The keyboard's requests are
    // taken as keys below, since only some platforms turn them into context-menu events.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        event->ignore();
        return;
    }
    ShowWindowMenu(event->globalPos());
}

bool CConverterDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != fileList->viewport()) return QDialog::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (DroppedItems(drag->mimeData()).Empty()) {
            drag->ignore();
        } else {
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
        }
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const Dropped dropped = DroppedItems(drop->mimeData());
        if (dropped.Empty()) {
            drop->ignore();
            return true;
        }
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        QStringList files = dropped.files;
        for (const QString& folder : dropped.folders) files += ReadableFilesIn(folder);
        if (files.isEmpty()) {
            // Only folders without a single image: said, rather than nothing happening, once
            // the drop has ended so the program it came from is not kept waiting.
            const QString text = tr("文件夹中没有 Kolvex 能读取的图像：%1")
                                     .arg(QDir::toNativeSeparators(dropped.folders.join(QStringLiteral(", "))));
            QTimer::singleShot(0, this, [this, text] { ShowMessage(text); });
        } else {
            AddPaths(files);
        }
        return true;
    }
    default:
        return QDialog::eventFilter(watched, event);
    }
}

void CConverterDlg::keyPressEvent(QKeyEvent* event)
{
    const bool menuKey = event->key() == Qt::Key_Menu && event->modifiers() == Qt::NoModifier;
    const bool shiftF10 = event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier;
    if (menuKey || shiftF10) {
        // Where a window menu opens from the keyboard: the top left corner of the window.
        ShowWindowMenu(mapToGlobal(QPoint(0, 0)));
        return;
    }
    // Enter presses the default button and Escape closes the dialog, wherever the focus is.
    QDialog::keyPressEvent(event);
}
