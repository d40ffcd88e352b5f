// kolvex: the converter window. It takes no arguments; scripts use kolvex-convert.
#include <cstdio>

#include <QApplication>
#include <QStringList>

#include "app/ConverterApp.h"
#include "app/WebView.h"

int main(int argc, char** argv)
{
    PrepareWebEngineEnvironment();
    // The browser engine shares OpenGL contexts with the widgets; it must be asked for before
    // the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    // QApplication has taken its own options (-platform, -style ...); anything left, such as
    // files a desktop passes along, is not ours to act on.
    if (QCoreApplication::arguments().size() > 1)
        std::fprintf(stderr, "kolvex: takes no arguments, ignoring them; to convert from the command line use kolvex-convert\n");

    CConverterApp converter;
    converter.InitInstance();
    return 0;
}
