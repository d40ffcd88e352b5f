// The converter dialog: the file list, the format drop-down, "获取多个文件", the default
// button "转换" that runs the batch, and the web view; below them the list's buttons (add a
// folder, remove, clear) and the options (quality, output folder), which are remembered. The
// about box hangs off the window menu, which is the dialog's context menu here. Files and
// folders dropped onto the list are added as the buttons add them.
#pragma once

#include <QDialog>
#include <QMenu>
#include <QIcon>
#include <QString>
#include <QStringList>

class DialogUnits;
class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QCheckBox;

// The height of a file-list row in font: every glyph of a name fits, underscores included.
int ListRowHeight(const QFont& font);

// The files under folder, in every subfolder, whose extension names a format Kolvex reads;
// hidden entries and the outputs of earlier conversions ("_Kolvex." names) are left out.
QStringList ReadableFilesIn(const QString& folder);

// The settings that hold the options.
inline constexpr const char* kQualityKey = "options/quality";
inline constexpr const char* kOutputFolderKey = "options/outputFolder";
// 0 keeps all metadata, 1 leaves out the location, 2 leaves out everything (MetadataStrip).
inline constexpr const char* kMetadataKey = "options/metadata";
// 0 keeps the pictures' colour profiles, 1 converts every output to sRGB (ColourOutput).
inline constexpr const char* kColourKey = "options/colour";
inline constexpr const char* kGifTrueColourKey = "options/gifTrueColour";
inline constexpr int kDefaultQuality = 90;

class CConverterDlg : public QDialog {
    Q_OBJECT

public:
    // Window-menu command ids, as the system menu numbers them.
    static constexpr int kAboutCommand = 0x0010;
    static constexpr int kCloseCommand = 0xF060;

    explicit CConverterDlg(QWidget* parent = nullptr);

    // Adds paths to the list, each in its sorted place; paths already listed are added again.
    void AddPaths(const QStringList& paths);
    // Adds the readable files under folder; says so when there are none.
    void AddFolder(const QString& folder);

    // The list's entries in the order it shows them.
    QStringList Entries() const;

    // Files converted at once: one per processor unless set.
    void SetJobs(unsigned count) { jobs = count; }

    // The window menu: everything the window itself offers, then a separator and the about item.
    void OnSysCommand(int command);
    void ShowWindowMenu(const QPoint& globalPosition);

public slots:
    void OnAddFiles();
    void OnAddFolder();
    void OnRemove();
    void OnClear();
    void OnChooseOutputFolder();
    void OnOK();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // No target format chosen: the request to choose one.
    void RequestFormatChoice();
    void ShowMessage(const QString& text);
    void ShowListMenu(const QPoint& globalPosition);
    void AddWindowMenuItems(QMenu& menu);
    // Enables what applies: Remove with a selection, Clear with entries, the quality with a
    // target whose encoder takes one.
    void UpdateControls();
    QWidget* CreateOptionRows(const DialogUnits& units);

    QPushButton* convertButton;
    QListWidget* fileList;
    QPushButton* addFilesButton;
    QLabel* formatLabel;
    QComboBox* formatCombo;
    QWidget* webView;
    QPushButton* addFolderButton;
    QPushButton* removeButton;
    QPushButton* clearButton;
    QLabel* qualityLabel;
    QSpinBox* qualitySpin;
    QLabel* metadataLabel;
    QComboBox* metadataCombo;
    QLabel* colourLabel;
    QComboBox* colourCombo;
    QCheckBox* gifTrueColourCheck;
    QLabel* outputLabel;
    QLineEdit* outputEdit;
    QPushButton* outputBrowseButton;
    QAction* removeAction;
    QAction* clearAction;
    QString formatText;
    QIcon icon;
    unsigned jobs = 0;
};
