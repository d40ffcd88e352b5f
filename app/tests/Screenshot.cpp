// kolvex_screenshot OUTPUT.png FILE...: shows the converter window with FILEs listed and "PNG "
// chosen, waits for the web view to settle, and saves a picture of the window. Run it under
// a display (xvfb-run) so the browser engine draws too; docs/screenshot.png is made this way.
#include <cstdio>

#include <QApplication>
#include <QComboBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include "app/ConverterApp.h"
#include "app/ConverterDlg.h"
#include "app/WebView.h"

int main(int argc, char** argv)
{
    PrepareWebEngineEnvironment();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: kolvex_screenshot OUTPUT.png FILE...\n");
        return 2;
    }
    QCoreApplication::setOrganizationName(kApplicationName);
    QCoreApplication::setApplicationName(kApplicationName);
    QApplication::setWindowIcon(ApplicationIcon());

    CConverterDlg dialog;
    dialog.AddPaths(arguments.mid(2));
    if (auto* combo = dialog.findChild<QComboBox*>("formatCombo")) combo->setCurrentIndex(combo->findText("PNG "));
    dialog.show();

    const int delay = qEnvironmentVariableIsSet("KOLVEX_SCREENSHOT_DELAY_MS")
                          ? qEnvironmentVariableIntValue("KOLVEX_SCREENSHOT_DELAY_MS") : 5000;
    bool saved = false;
    QTimer::singleShot(delay, [&] {
        // The screen's picture of the window includes what the browser engine drew.
        QPixmap picture = dialog.screen()->grabWindow(dialog.winId());
        if (picture.isNull()) picture = dialog.grab();
        saved = picture.save(arguments.at(1), "PNG");
        dialog.reject();
    });
    dialog.exec();
    if (!saved) std::fprintf(stderr, "kolvex_screenshot: could not save %s\n", qPrintable(arguments.at(1)));
    return saved ? 0 : 1;
}
