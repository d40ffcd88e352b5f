// After a batch in which files failed: every such file with the reason, as text the user can
// select and copy. A batch in which every file converted shows nothing.
#pragma once

#include <QDialog>
#include <QString>
#include <vector>

#include "batch/ConvertBatch.h"

class CFailureSummaryDlg : public QDialog {
    Q_OBJECT

public:
    // Lists the outcomes that did not convert cleanly; empty when there are none.
    static QString FailureLines(const std::vector<EntryOutcome>& outcomes, int* count);

    CFailureSummaryDlg(const QString& lines, int count, QWidget* parent = nullptr);
};
