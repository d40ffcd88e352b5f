#include "app/ConverterDlg.h"

#include <QAction>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

#include "app/AboutDlg.h"
#include "app/ConverterApp.h"
#include "app/DialogUnits.h"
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

}  // namespace

CConverterDlg::CConverterDlg(QWidget* parent) : QDialog(parent), icon(ApplicationIcon())
{
    setWindowTitle(kApplicationName);
    // Caption and window menu, no minimise or maximise box, not resizable.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(icon);
    setFont(DialogFont());
    const DialogUnits units(font());
    setFixedSize(units.Size(426, 200));

    // Created in template order, which is also the tab order.
    convertButton = new QPushButton(QStringLiteral("转换"), this);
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

    addFilesButton = new QPushButton(QStringLiteral("获取多个文件"), this);
    addFilesButton->setObjectName("addFilesButton");
    addFilesButton->setGeometry(units.Rect(354, 7, 62, 22));

    formatLabel = new QLabel(QStringLiteral("转换格式"), this);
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
    std::vector<std::string> entries;
    for (const QString& entry : Entries()) entries.push_back(QFile::encodeName(entry).toStdString());
    // Stays open afterwards: the list can be converted again, to another format.
    ConvertBatch(entries, formatText.toStdString(), *this);
}

void CConverterDlg::RequestFormatChoice()
{
    QMessageBox message(QMessageBox::NoIcon, kApplicationName, QStringLiteral("请选择目标文件类型"), QMessageBox::Ok,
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
    menu.addAction(QStringLiteral("关闭(&C)"))->setData(kCloseCommand);
    menu.addSeparator();
    menu.addAction(QStringLiteral("关于 Kolvex(&A)..."))->setData(kAboutCommand);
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
