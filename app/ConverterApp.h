// The converter application: shows the converter dialog modally and ends when it closes.
#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

// The program's name: window and message captions, the settings' organisation and application.
inline const QString kApplicationName = QStringLiteral("Kolvex");

// The application icon in every size we ship (128, 64, 48, 32, 16 pixels).
QIcon ApplicationIcon();

class CConverterApp {
public:
    // files: what the program was started with (a desktop's "open with"); listed at start.
    explicit CConverterApp(QStringList files = {}) : files(std::move(files)) {}

    // Sets the application's names and icon on the existing QApplication, runs the converter
    // dialog modally and returns false: there is nothing to do once the dialog is closed.
    bool InitInstance();

private:
    QStringList files;
};
