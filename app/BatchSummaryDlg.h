// After every batch: how many files were converted and in what time, what Cancel left out,
// every file that did not convert in full with the reason (as text the user can select and
// copy), and a button that opens the folder the outputs went to.
#pragma once

#include <QDialog>
#include <QString>
#include <vector>

#include "app/BatchProgress.h"

class CBatchSummaryDlg : public QDialog {
    Q_OBJECT

public:
    // Lists the outcomes that did not convert cleanly; empty when there are none.
    static QString FailureLines(const std::vector<EntryOutcome>& outcomes, int* count);

    // The folder to open: outputDir when one was set, else the folder of the first output
    // written; empty when nothing was written.
    static QString OutputFolder(const BatchRunResult& run, const QString& outputDir);

    CBatchSummaryDlg(const BatchRunResult& run, const QString& outputDir, QWidget* parent = nullptr);

private:
    QString folder;
};
