/*
 * Turns a finished BatchRunResult into a modal report. Everything is worked out once, in the
 * constructor: the folder first, then the counts, then the failure list, whose presence also
 * decides the window's size. The two static functions hold the rules for what counts as a failure
 * and what counts as written; an entry converted in part is both. Nothing here changes the result
 * or touches the output files.
 */
#include "app/BatchSummaryDlg.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/DialogUnits.h"

namespace {

QString ReasonFor(const EntryOutcome& outcome)
{
    // The codec's own text wins. Without one, Skipped reads as a file that could not be read, and
    // any other result as one that could not be written.
    const QString text = outcome.text.empty() ? (outcome.result == EntryResult::Skipped ? CBatchSummaryDlg::tr("无法读取")
                                                                                        : CBatchSummaryDlg::tr("无法写入"))
                                              : QString::fromStdString(outcome.text);
    // A damaged source was written as far as it could be read: said, so it is not taken for whole.
    if (outcome.result == EntryResult::Partial) return CBatchSummaryDlg::tr("只转换了可读的部分（%1）").arg(text);
    return text;
}

QString Decoded(const std::string& path)
{
    // Paths travel as bytes in the file system's encoding, so they are decoded as names, unlike
    // the reason text, which is read as UTF-8.
    return QFile::decodeName(QByteArray::fromStdString(path));
}

QLabel* PlainLabel(const QString& text, const char* name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

// Needs a valid count pointer, which is reset first. Each line ends in a newline, the last one
// included.
QString CBatchSummaryDlg::FailureLines(const std::vector<EntryOutcome>& outcomes, int* count)
{
    QString lines;
    *count = 0;
    for (const EntryOutcome& outcome : outcomes) {
        if (outcome.result == EntryResult::Converted) continue;
        ++*count;
        lines += Decoded(outcome.source) + QStringLiteral(": ") + ReasonFor(outcome) + '\n';
    }
    return lines;
}

// Looks for the first written entry even when outputDir is set, so a run that wrote nothing gives
// an empty string. With no outputDir, an output "/a/x.png_Kolvex.JPG" gives "/a".
QString CBatchSummaryDlg::OutputFolder(const BatchRunResult& run, const QString& outputDir)
{
    for (const EntryOutcome& outcome : run.outcomes) {
        if (outcome.result != EntryResult::Converted && outcome.result != EntryResult::Partial) continue;
        if (!outputDir.isEmpty()) return outputDir;
        return QFileInfo(Decoded(outcome.output)).absolutePath();
    }
    return QString();
}

CBatchSummaryDlg::CBatchSummaryDlg(const BatchRunResult& run, const QString& outputDir, QWidget* parent)
    : QDialog(parent), folder(OutputFolder(run, outputDir))
{
    setWindowTitle(QStringLiteral("Kolvex"));
    setFont(DialogFont());
    const DialogUnits units(DialogUnitsFont());
    auto* layout = new QVBoxLayout(this);

    int converted = 0;
    for (const EntryOutcome& outcome : run.outcomes)
        if (outcome.result == EntryResult::Converted) ++converted;
    layout->addWidget(PlainLabel(tr("已转换 %n 个文件，用时 %1", nullptr, converted).arg(DurationText(run.seconds, true)),
                                 "summaryHeading", this));
    // These entries are missing from run.outcomes, so neither the count above nor the failure list
    // includes them.
    if (run.notTried > 0)
        layout->addWidget(PlainLabel(tr("已取消，%n 个文件没有转换", nullptr, static_cast<int>(run.notTried)),
                                     "cancelledLine", this));

    int failed = 0;
    const QString lines = FailureLines(run.outcomes, &failed);
    if (failed > 0) {
        layout->addWidget(PlainLabel(tr("%n 个文件没有完整转换：", nullptr, failed), "failureHeading", this));
        auto* list = new QPlainTextEdit(this);
        list->setObjectName("failureList");
        list->setReadOnly(true);
        // Must follow setReadOnly, which replaces the interaction flags with its own.
        list->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        list->setLineWrapMode(QPlainTextEdit::NoWrap);
        // Drops the final newline, which would show as an empty last row.
        list->setPlainText(lines.chopped(1));
        layout->addWidget(list);
    }

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* open = buttons->addButton(tr("打开输出文件夹"), QDialogButtonBox::ActionRole);
    open->setObjectName("openFolderButton");
    // Keeps Enter on the default button below.
    open->setAutoDefault(false);
    open->setEnabled(!folder.isEmpty());
    connect(open, &QPushButton::clicked, this, [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); });
    QPushButton* ok = buttons->addButton(tr("确定"), QDialogButtonBox::AcceptRole);
    ok->setObjectName("okButton");
    ok->setDefault(true);
    ok->setFocus();
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);

    if (failed > 0) {
        resize(units.Size(300, 140));
    } else {
        setMinimumWidth(units.X(200));
    }
}
