// The converter dialog: the file list, the format drop-down, "获取多个文件", the default
// button "转换" that runs the batch, and the web view. The about box hangs off the window
// menu, which is the dialog's context menu here. Files dropped onto the list are added as the
// file dialog adds them.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <QStringList>

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;

// The height of a file-list row in font: every glyph of a name fits, underscores included.
int ListRowHeight(const QFont& font);

class CConverterDlg : public QDialog {
    Q_OBJECT

public:
    // Window-menu command ids, as the system menu numbers them.
    static constexpr int kAboutCommand = 0x0010;
    static constexpr int kCloseCommand = 0xF060;

    explicit CConverterDlg(QWidget* parent = nullptr);

    // Adds paths to the list, each in its sorted place; paths already listed are added again.
    void AddPaths(const QStringList& paths);

    // The list's entries in the order it shows them.
    QStringList Entries() const;

    // The window menu: everything the window itself offers, then a separator and the about item.
    void OnSysCommand(int command);
    void ShowWindowMenu(const QPoint& globalPosition);

public slots:
    void OnAddFiles();
    void OnOK();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // No target format chosen: the request to choose one.
    void RequestFormatChoice();

    QPushButton* convertButton;
    QListWidget* fileList;
    QPushButton* addFilesButton;
    QLabel* formatLabel;
    QComboBox* formatCombo;
    QWidget* webView;
    QString formatText;
    QIcon icon;
};
