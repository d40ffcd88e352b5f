// kolvex: the converter window. Files named on the command line (as a desktop's "open with"
// passes them) are listed at start; scripts convert with kolvex-convert.
#include <cstdio>

#include <QApplication>
#include <QFileInfo>
#include <QStringList>

#include "app/ConverterApp.h"
#include "app/Translations.h"
#include "app/WebView.h"

namespace {

// The arguments the file dialog could have chosen: existing files, as full paths. Anything
// else is named on standard error and left out.
QStringList StartingFiles(const QStringList& arguments)
{
    QStringList files;
    bool optionsEnded = false;
    for (const QString& argument : arguments) {
        if (!optionsEnded && argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        const QFileInfo file(argument);
        if (file.isFile()) {
            files << file.absoluteFilePath();
        } else {
            std::fprintf(stderr, "kolvex: not a file, not listed: %s (to convert from the command line use kolvex-convert)\n",
                         qPrintable(argument));
        }
    }
    return files;
}

}  // namespace

int main(int argc, char** argv)
{
    PrepareWebEngineEnvironment();
    // The browser engine shares OpenGL contexts with the widgets; it must be asked for before
    // the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    // QApplication has taken its own options (-platform, -style ...); what is left are files.
    const Translations translations;
    CConverterApp converter(StartingFiles(QCoreApplication::arguments().mid(1)));
    converter.InitInstance();
    return 0;
}
