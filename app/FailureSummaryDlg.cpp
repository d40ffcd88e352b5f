/*
 * Turns a batch's outcomes into one line of text per entry that did not convert cleanly, and shows
 * those lines in a read-only dialog. FailureLines comes first and yields both the text and the
 * count. The converter dialog passes them to the constructor only when the count is not zero.
 */
#include "app/FailureSummaryDlg.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/DialogUnits.h"

namespace {

QString ReasonFor(const EntryOutcome& outcome)
{
    // The outcome's own text wins; without one, Skipped gets the reading message and any other
    // result the writing one.
    const QString text = outcome.text.empty() ? (outcome.result == EntryResult::Skipped ? CFailureSummaryDlg::tr("无法读取")
                                                                                        : CFailureSummaryDlg::tr("无法写入"))
                                              : QString::fromStdString(outcome.text);
    // A damaged source was written as far as it could be read: said, so it is not taken for whole.
    if (outcome.result == EntryResult::Partial) return CFailureSummaryDlg::tr("只转换了可读的部分（%1）").arg(text);
    return text;
}

}  // namespace

QString CFailureSummaryDlg::FailureLines(const std::vector<EntryOutcome>& outcomes, int* count)
{
    // The count starts afresh on each call, so count must point to a valid int.
    QString lines;
    *count = 0;
    for (const EntryOutcome& outcome : outcomes) {
        if (outcome.result == EntryResult::Converted) continue;
        ++*count;
        // The source holds the bytes QFile::encodeName produced, so decodeName is what turns them
        // back into the name.
        lines += QFile::decodeName(QByteArray::fromStdString(outcome.source)) + QStringLiteral(": ") +
                 ReasonFor(outcome) + '\n';
    }
    return lines;
}

CFailureSummaryDlg::CFailureSummaryDlg(const QString& lines, int count, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Kolvex"));
    setFont(DialogFont());
    const DialogUnits units(DialogUnitsFont());

    auto* heading = new QLabel(tr("%n 个文件没有完整转换：", nullptr, count), this);
    heading->setObjectName("failureHeading");
    heading->setTextFormat(Qt::PlainText);

    auto* list = new QPlainTextEdit(this);
    list->setObjectName("failureList");
    list->setReadOnly(true);
    list->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    list->setLineWrapMode(QPlainTextEdit::NoWrap);
    // FailureLines ends every line with a newline; dropping the last avoids an empty row at the
    // end.
    list->setPlainText(lines.endsWith('\n') ? lines.chopped(1) : lines);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(tr("确定"), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(list);
    layout->addWidget(buttons);
    resize(units.Size(300, 140));
}
