// The converter dialog: the file list, the format drop-down, "获取多个文件", the default
// button "转换" that runs the batch, and the web view. The about box hangs off the window
// menu, which is the dialog's context menu here.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <QStringList>

#include "batch/ConvertBatch.h"

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;

class CConverterDlg : public QDialog, private BatchHost {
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

private:
    void RequestFormatChoice() override;

    QPushButton* convertButton;
    QListWidget* fileList;
    QPushButton* addFilesButton;
    QLabel* formatLabel;
    QComboBox* formatCombo;
    QWidget* webView;
    QString formatText;
    QIcon icon;
};
