// kolvex_window_timing OUTDIR FORMAT FILE...: converts FILEs to FORMAT into OUTDIR through the
// converter window, as a user pressing "转换" would, on the offscreen platform, and prints
// the seconds from the press to the summary. Compare with kolvex-convert on the same files.
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include "app/BatchSummaryDlg.h"
#include "app/ConverterApp.h"
#include "app/ConverterDlg.h"

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window remembers its output folder; not in the user's settings.
    QTemporaryDir settings;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settings.path()));
    QApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 4) {
        std::fprintf(stderr, "usage: kolvex_window_timing OUTDIR FORMAT FILE...\n");
        return 2;
    }
    QCoreApplication::setOrganizationName(kApplicationName);
    QCoreApplication::setApplicationName(kApplicationName);

    CConverterDlg dialog;
    dialog.AddPaths(arguments.mid(3));
    auto* combo = dialog.findChild<QComboBox*>("formatCombo");
    combo->setCurrentIndex(combo->findText(arguments.at(2).toUpper() + ' '));
    if (combo->currentIndex() < 0) {
        std::fprintf(stderr, "kolvex_window_timing: no format %s\n", qPrintable(arguments.at(2)));
        return 2;
    }
    dialog.findChild<QLineEdit*>("outputEdit")->setText(arguments.at(1));
    dialog.show();

    QElapsedTimer clock;
    double seconds = -1;
    QString heading;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* summary = qobject_cast<CBatchSummaryDlg*>(QApplication::activeModalWidget());
        if (!summary) return;
        if (seconds < 0) seconds = static_cast<double>(clock.elapsed()) / 1000.0;
        heading = summary->findChild<QLabel*>("summaryHeading")->text();
        summary->accept();
    });
    poll.start(5);
    clock.start();
    dialog.OnOK();
    std::printf("%.2f\t%s\n", seconds, qPrintable(heading));
    return seconds < 0 ? 1 : 0;
}
