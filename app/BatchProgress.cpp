#include "app/BatchProgress.h"

#include <atomic>
#include <functional>
#include <thread>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QProgressDialog>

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

// What the worker hands to the interface thread for one entry.
void Post(QObject* receiver, std::function<void()> call)
{
    QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
}

}  // namespace

BatchRunResult RunBatchWithProgress(QWidget* window, const std::vector<std::string>& entries, const std::string& item)
{
    BatchRunResult result;
    const int total = static_cast<int>(entries.size());

    QProgressDialog progress(window);
    progress.setWindowTitle(QCoreApplication::applicationName());
    progress.setWindowModality(Qt::WindowModal);
    progress.setCancelButtonText(QCoreApplication::translate("BatchProgress", "取消"));
    progress.setRange(0, total);
    progress.setAutoReset(false);
    progress.setAutoClose(false);
    progress.setMinimumDuration(kProgressDelayMs);
    progress.setValue(0);  // starts the clock that shows the dialog

    // Raised by Cancel: the worker stops between entries, and a decoder reading the signal
    // stops inside the file it is in.
    std::atomic<int32_t> interrupt{0};
    QObject::connect(&progress, &QProgressDialog::canceled, [&] {
        interrupt.store(1, std::memory_order_relaxed);
        progress.setLabelText(QCoreApplication::translate("BatchProgress", "正在停止……"));
    });

    QEventLoop loop;
    InputBlocker blocker(window);
    std::thread worker([&] {
        for (int i = 0; i < total; ++i) {
            if (interrupt.load(std::memory_order_relaxed) != 0) break;
            const QString name = QFileInfo(QFile::decodeName(QByteArray::fromStdString(entries[i]))).fileName();
            Post(&progress, [&progress, &interrupt, i, total, name] {
                if (interrupt.load(std::memory_order_relaxed) != 0) return;
                progress.setLabelText(
                    QCoreApplication::translate("BatchProgress", "正在转换第 %1 个文件，共 %2 个：").arg(i + 1).arg(total) +
                    '\n' + name);
                progress.setValue(i);
            });
            EntryOptions options;
            options.interrupt = &interrupt;
            std::vector<EntryOutcome> outcomes = ConvertEntry(entries[i], std::span<const std::string>(&item, 1), options);
            // A decode the signal stopped is no failure of the file: it was not tried to the end.
            if (interrupt.load(std::memory_order_relaxed) != 0 && !outcomes.empty() &&
                outcomes.front().result == EntryResult::Skipped)
                break;
            Post(&progress, [&result, outcomes = std::move(outcomes)]() mutable {
                for (EntryOutcome& outcome : outcomes) result.outcomes.push_back(std::move(outcome));
            });
        }
        Post(&loop, [&loop] { loop.quit(); });
    });
    // The worker's posts arrive in order, so every outcome is in before the quit.
    loop.exec();
    worker.join();
    result.cancelled = interrupt.load(std::memory_order_relaxed) != 0 && result.outcomes.size() < entries.size();
    return result;
}
