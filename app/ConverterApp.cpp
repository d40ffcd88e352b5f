/*
 * Sets the application's names and icon, then runs the converter dialog until it closes.
 */
#include "app/ConverterApp.h"

#include <QApplication>

#include "app/ConverterDlg.h"

QIcon ApplicationIcon()
{
    QIcon icon;
    for (const int size : {128, 64, 48, 32, 16})
        icon.addFile(QStringLiteral(":/icons/kolvex-%1.png").arg(size), QSize(size, size));
    return icon;
}

bool CConverterApp::InitInstance()
{
    // Must precede the dialog: its constructor opens a default QSettings, which finds its store by
    // these names.
    QCoreApplication::setOrganizationName(kApplicationName);
    QCoreApplication::setApplicationName(kApplicationName);
    QApplication::setWindowIcon(ApplicationIcon());

    CConverterDlg dialog;
    dialog.AddPaths(files);
    dialog.exec();
    return false;
}
