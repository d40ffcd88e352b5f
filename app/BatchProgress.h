// A batch run off the interface thread, on every processor through the same parallel batch as
// kolvex-convert. The window that started it stays blocked but keeps repainting; a progress
// dialog shows the files done, the file in progress and the time left, with Cancel.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "batch/ConvertBatch.h"

class QLabel;
class QProgressBar;
class QPushButton;

struct BatchRunResult {
    std::vector<EntryOutcome> outcomes;  // of the entries tried to the end, in list order
    size_t notTried = 0;                 // entries Cancel stopped before they were converted
    bool cancelled = false;              // Cancel was pressed before the last entry ended
    double seconds = 0;                  // from the start of the batch to its end
};

// Time a batch runs before the progress dialog shows: a batch of a few small files ends
// before a window could be read.
inline constexpr int kProgressDelayMs = 250;

// Estimates how far a batch is from which entries have started and ended and how large their
// sources are: the time an entry takes grows with its size, so an entry in progress counts
// with the share of its expected time that has passed.
class BatchProgressModel {
public:
    explicit BatchProgressModel(const std::vector<std::string>& entries);

    // An entry with this path has started or ended, at time milliseconds since the batch
    // began. Entries listed twice run one after the other in list order, as their outputs
    // collide.
    void Started(const std::string& entry, qint64 milliseconds);
    void Ended(const std::string& entry, qint64 milliseconds);

    size_t Total() const { return sizes.size(); }
    size_t Done() const { return done; }
    // The entry in progress that started first and how many others run beside it.
    std::optional<size_t> Current() const;
    size_t Running() const { return running.size(); }

    // The share of the work done, 0 to 1, and the seconds left; empty until an entry has
    // ended, since only then is anything known about how fast this batch goes.
    std::optional<double> Fraction(qint64 milliseconds) const;
    std::optional<double> SecondsLeft(qint64 milliseconds) const;

private:
    std::vector<double> sizes;
    std::map<std::string, std::deque<size_t>> waiting;  // not yet started, by path
    std::map<std::string, size_t> runningByPath;
    std::map<size_t, qint64> running;                   // index to start time
    size_t done = 0;
    double doneSize = 0;
    double doneMilliseconds = 0;  // summed over the entries, not wall time
    double totalSize = 0;
};

// The progress dialog. Cancel (its button, Escape or the close box) raises the interrupt.
class CBatchProgressDlg : public QDialog {
    Q_OBJECT

public:
    CBatchProgressDlg(const std::vector<std::string>& entries, QWidget* parent = nullptr);

    BatchProgressModel& Model() { return model; }
    qint64 Elapsed() const { return clock.elapsed(); }
    bool CancelRequested() const { return cancelRequested; }

    // Shows the model's state now.
    void Refresh();

    void reject() override;

signals:
    void cancelRequestedChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    BatchProgressModel model;
    std::vector<QString> names;
    QElapsedTimer clock;
    bool cancelRequested = false;
    QLabel* doneLabel;
    QLabel* currentLabel;
    QProgressBar* bar;
    QLabel* timeLabel;
    QPushButton* cancelButton;
};

// "3.2 s", "2 min 05 s": a duration as the windows show it.
QString DurationText(double seconds, bool tenths);

// Converts every entry to item with options on jobs threads and returns once the batch has
// ended. Cancel stops it: entries not yet started are not touched, a file still being decoded
// stops at once and is not written.
BatchRunResult RunBatchWithProgress(QWidget* window, const std::vector<std::string>& entries, const std::string& item,
                                    EntryOptions options, unsigned jobs);
