#include "app/ConverterDlg.h"

#include <QAction>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFileDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QStyledItemDelegate>

#include "app/AboutDlg.h"
#include "app/BatchProgress.h"
#include "app/ConverterApp.h"
#include "app/DialogUnits.h"
#include "app/FailureSummaryDlg.h"
#include "app/WebView.h"
#include "batch/FormatNames.h"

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

// The dropped items the file dialog could have chosen: existing files, not folders.
QStringList DroppedFiles(const QMimeData* data)
{
    QStringList files;
    if (!data || !data->hasUrls()) return files;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) continue;
        const QFileInfo file(url.toLocalFile());
        if (file.isFile()) files << file.absoluteFilePath();
    }
    return files;
}

}  // namespace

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
    setFixedSize(units.Size(426, 200));

    // Created in template order, which is also the tab order.
    convertButton = new QPushButton(tr("转换"), this);
    convertButton->setObjectName("convertButton");
    convertButton->setGeometry(units.Rect(354, 91, 62, 22));
    convertButton->setDefault(true);

    fileList = new QListWidget(this);
    fileList->setObjectName("fileList");
    fileList->setGeometry(units.Rect(7, 7, 336, 125));
    fileList->setSortingEnabled(true);
    fileList->setSelectionMode(QAbstractItemView::SingleSelection);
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

    formatCombo = new QComboBox(this);
    formatCombo->setObjectName("formatCombo");
    formatCombo->setEditable(false);
    for (const FormatName& format : kFormatNames) AddSorted(formatCombo, QString::fromStdString(ItemText(format)));
    // A drop-down list's height in the template is that of the open list; the closed box
    // takes the height its font needs.
    formatCombo->setGeometry(units.X(354), units.Y(62), units.X(62), formatCombo->sizeHint().height());
    formatCombo->setMaxVisibleItems(qMax(1, (units.Y(110) - formatCombo->height()) / fontMetrics().height()));
    formatCombo->setCurrentIndex(-1);

    webView = CreateWebView(StartPage(QSettings()), this);
    webView->setObjectName("webView");
    webView->setGeometry(units.Rect(7, 139, 412, 53));
    webView->setFocusPolicy(Qt::StrongFocus);

    setTabOrder(convertButton, fileList);
    setTabOrder(fileList, addFilesButton);
    setTabOrder(addFilesButton, formatCombo);
    setTabOrder(formatCombo, webView);

    connect(convertButton, &QPushButton::clicked, this, &CConverterDlg::OnOK);
    connect(addFilesButton, &QPushButton::clicked, this, &CConverterDlg::OnAddFiles);
    convertButton->setFocus();
}

void CConverterDlg::AddPaths(const QStringList& paths)
{
    for (const QString& path : paths) fileList->addItem(new SortedItem(path));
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
    // Stays open afterwards: the list can be converted again, to another format.
    const BatchRunResult run = RunBatchWithProgress(this, entries, formatText.toStdString());
    int failed = 0;
    const QString lines = CFailureSummaryDlg::FailureLines(run.outcomes, &failed);
    if (failed == 0) return;
    CFailureSummaryDlg summary(lines, failed, this);
    summary.exec();
}

void CConverterDlg::RequestFormatChoice()
{
    QMessageBox message(QMessageBox::NoIcon, kApplicationName, tr("请选择目标文件类型"), QMessageBox::Ok,
                        this);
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

void CConverterDlg::ShowWindowMenu(const QPoint& globalPosition)
{
    QMenu menu(this);
    menu.addAction(tr("关闭(&C)"))->setData(kCloseCommand);
    menu.addSeparator();
    menu.addAction(tr("关于 Kolvex(&A)..."))->setData(kAboutCommand);
    if (QAction* chosen = menu.exec(globalPosition)) OnSysCommand(chosen->data().toInt());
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
        if (DroppedFiles(drag->mimeData()).isEmpty()) {
            drag->ignore();
        } else {
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
        }
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QStringList files = DroppedFiles(drop->mimeData());
        if (files.isEmpty()) {
            drop->ignore();
        } else {
            AddPaths(files);
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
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
