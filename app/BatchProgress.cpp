#include "app/BatchProgress.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/DialogUnits.h"
#include "batch/ParallelBatch.h"

namespace {

// Swallows the user's input to one window and its children while it is installed; painting,
// timers and everything the progress dialog receives go on as usual.
class InputBlocker : public QObject {
public:
    explicit InputBlocker(QWidget* window) : window(window) { QCoreApplication::instance()->installEventFilter(this); }
    ~InputBlocker() override { QCoreApplication::instance()->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || widget->window() != window) return false;
        switch (event->type()) {
        case QEvent::Close:
            // The close box waits for the batch like every other control.
            event->ignore();
            return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            return true;
        default:
            return false;
        }
    }

private:
    QWidget* window;
};

void Post(QObject* receiver, std::function<void()> call)
{
    QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
}

QString DisplayName(const std::string& entry)
{
    return QFileInfo(QFile::decodeName(QByteArray::fromStdString(entry))).fileName();
}

// A source's weight in the estimate: its size, with a floor so that tiny and unreadable files
// still count for the opening and closing every entry costs.
double SizeOf(const std::string& entry)
{
    struct stat status;
    const double floor = 16384;
    if (stat(entry.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return floor;
    return std::max(floor, static_cast<double>(status.st_size));
}

}  // namespace

BatchProgressModel::BatchProgressModel(const std::vector<std::string>& entries)
{
    sizes.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        sizes.push_back(SizeOf(entries[i]));
        totalSize += sizes.back();
        waiting[entries[i]].push_back(i);
    }
}

void BatchProgressModel::Started(const std::string& entry, qint64 milliseconds)
{
    auto found = waiting.find(entry);
    if (found == waiting.end() || found->second.empty()) return;
    const size_t index = found->second.front();
    found->second.pop_front();
    running[index] = milliseconds;
    runningByPath[entry] = index;
}

void BatchProgressModel::Ended(const std::string& entry, qint64 milliseconds)
{
    const auto found = runningByPath.find(entry);
    if (found == runningByPath.end()) return;
    const size_t index = found->second;
    runningByPath.erase(found);
    ++done;
    doneSize += sizes[index];
    doneMilliseconds += static_cast<double>(milliseconds - running[index]);
    running.erase(index);
}

std::optional<size_t> BatchProgressModel::Current() const
{
    if (running.empty()) return std::nullopt;
    return std::min_element(running.begin(), running.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

std::optional<double> BatchProgressModel::Fraction(qint64 milliseconds) const
{
    if (totalSize <= 0) return 1.0;
    if (done == 0) return std::nullopt;
    double progress = doneSize;
    // Milliseconds one thread spends on one byte, from the entries that have ended.
    const double perByte = doneSize > 0 ? std::max(doneMilliseconds, 1.0) / doneSize : 0;
    for (const auto& [index, start] : running) {
        const double expected = perByte * sizes[index];
        const double share = expected > 0 ? static_cast<double>(milliseconds - start) / expected : 0;
        // An entry takes as long as it takes; it never counts as done before it ends.
        progress += sizes[index] * std::clamp(share, 0.0, 0.95);
    }
    return std::clamp(progress / totalSize, 0.0, 1.0);
}

std::optional<double> BatchProgressModel::SecondsLeft(qint64 milliseconds) const
{
    const std::optional<double> fraction = Fraction(milliseconds);
    if (!fraction || *fraction <= 0 || milliseconds <= 0) return std::nullopt;
    return static_cast<double>(milliseconds) / 1000.0 * (1.0 - *fraction) / *fraction;
}

QString DurationText(double seconds, bool tenths)
{
    if (seconds < 59.95) {
        const QString format = QCoreApplication::translate("BatchProgress", "%1 秒");
        if (tenths) return format.arg(seconds, 0, 'f', 1);
        return format.arg(std::max(1, static_cast<int>(seconds + 0.5)));
    }
    const long whole = static_cast<long>(seconds + 0.5);
    return QCoreApplication::translate("BatchProgress", "%1 分 %2 秒").arg(whole / 60).arg(whole % 60, 2, 10, QChar('0'));
}

CBatchProgressDlg::CBatchProgressDlg(const std::vector<std::string>& entries, QWidget* parent)
    : QDialog(parent), model(entries)
{
    clock.start();
    names.reserve(entries.size());
    for (const std::string& entry : entries) names.push_back(DisplayName(entry));

    setWindowTitle(QCoreApplication::applicationName());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowModality(Qt::WindowModal);
    setFont(DialogFont());
    const DialogUnits units(DialogUnitsFont());

    doneLabel = new QLabel(this);
    doneLabel->setObjectName("progressDone");
    currentLabel = new QLabel(this);
    currentLabel->setObjectName("progressCurrent");
    // Names of any length: the label keeps its width and shows the name's ends.
    currentLabel->setMinimumWidth(1);
    currentLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    bar = new QProgressBar(this);
    bar->setObjectName("progressBar");
    bar->setTextVisible(false);
    timeLabel = new QLabel(this);
    timeLabel->setObjectName("progressTime");
    for (QLabel* label : {doneLabel, currentLabel, timeLabel}) label->setTextFormat(Qt::PlainText);

    cancelButton = new QPushButton(tr("取消"), this);
    cancelButton->setObjectName("cancelButton");
    cancelButton->setAutoDefault(false);
    connect(cancelButton, &QPushButton::clicked, this, &CBatchProgressDlg::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(doneLabel);
    layout->addWidget(currentLabel);
    layout->addWidget(bar);
    layout->addWidget(timeLabel);
    layout->addLayout(buttons);
    setFixedWidth(units.X(240));

    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &CBatchProgressDlg::Refresh);
    timer->start(100);
    Refresh();
}

void CBatchProgressDlg::Refresh()
{
    const qint64 now = clock.elapsed();
    doneLabel->setText(tr("已完成 %1 个文件，共 %2 个").arg(model.Done()).arg(model.Total()));
    if (cancelRequested) {
        currentLabel->setText(tr("正在停止……"));
    } else if (const std::optional<size_t> current = model.Current()) {
        const int others = static_cast<int>(model.Running()) - 1;
        const QString format = others > 0 ? tr("正在转换：%1，另有 %n 个", nullptr, others) : tr("正在转换：%1");
        // The name gives way to the rest of the line when space is short.
        const QString rest = format.arg(QString());
        const int room = currentLabel->contentsRect().width() - currentLabel->fontMetrics().horizontalAdvance(rest);
        currentLabel->setText(format.arg(currentLabel->fontMetrics().elidedText(names[*current], Qt::ElideMiddle, room)));
    } else {
        currentLabel->setText(QString());
    }
    const std::optional<double> fraction = model.Fraction(now);
    if (fraction) {
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(*fraction * 1000 + 0.5));
    } else {
        // Nothing has ended yet: the bar shows the batch is under way without claiming how far.
        bar->setRange(0, 0);
    }
    const std::optional<double> left = model.SecondsLeft(now);
    timeLabel->setText(left ? tr("剩余时间约 %1").arg(DurationText(*left, false)) : tr("正在估算剩余时间……"));
}

void CBatchProgressDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The name is cut to the label's width, known once the dialog is laid out.
    Refresh();
}

void CBatchProgressDlg::reject()
{
    if (cancelRequested) return;
    cancelRequested = true;
    cancelButton->setEnabled(false);
    Refresh();
    emit cancelRequestedChanged();
}

BatchRunResult RunBatchWithProgress(QWidget* window, const std::vector<std::string>& entries, const std::string& item,
                                    EntryOptions options, unsigned jobs)
{
    BatchRunResult result;
    CBatchProgressDlg progress(entries, window);
    QTimer showTimer;
    showTimer.setSingleShot(true);
    QObject::connect(&showTimer, &QTimer::timeout, &progress, &QWidget::show);
    showTimer.start(kProgressDelayMs);

    // Raised by Cancel: entries not yet started are skipped unopened, and a decoder reading the
    // signal stops inside the file it is in.
    std::atomic<int32_t> interrupt{0};
    QObject::connect(&progress, &CBatchProgressDlg::cancelRequestedChanged,
                     [&] { interrupt.store(1, std::memory_order_relaxed); });
    options.interrupt = &interrupt;
    const auto start = std::chrono::steady_clock::now();
    auto since = [start] {
        return static_cast<qint64>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    options.started = [&progress, since](const std::string& entry) {
        const qint64 at = since();
        Post(&progress, [&progress, entry, at] { progress.Model().Started(entry, at); });
    };
    // The results come in list order, later than the files end when an earlier one takes
    // longer; the end of each file is taken as it happens.
    options.ended = [&progress, since](const std::string& entry) {
        const qint64 at = since();
        Post(&progress, [&progress, entry, at] { progress.Model().Ended(entry, at); });
    };

    QEventLoop loop;
    InputBlocker blocker(window);
    size_t reported = 0;
    std::thread worker([&] {
        ConvertEntries(entries, std::span<const std::string>(&item, 1), options, jobs, [&](EntryReport&& report) {
            Post(&progress, [&result, &progress, &reported, report = std::move(report)]() mutable {
                ++reported;
                // After Cancel an entry that could not be read was most likely stopped, not
                // unreadable: it counts as not tried rather than as a failure of the file.
                const bool stopped = progress.CancelRequested() && !report.outcomes.empty() &&
                                     report.outcomes.front().result == EntryResult::Skipped;
                if (stopped) {
                    ++result.notTried;
                    return;
                }
                for (EntryOutcome& outcome : report.outcomes) result.outcomes.push_back(std::move(outcome));
            });
        });
        Post(&loop, [&loop] { loop.quit(); });
    });
    // The worker's posts arrive in order, so every outcome is in before the quit.
    loop.exec();
    worker.join();
    // Entries Cancel kept from starting are not reported at all.
    result.notTried += entries.size() - std::min(reported, entries.size());
    result.seconds = static_cast<double>(since()) / 1000.0;
    result.cancelled = progress.CancelRequested() && result.notTried > 0;
    return result;
}
