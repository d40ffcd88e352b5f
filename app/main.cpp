// kolvex: the converter window. Files named on the command line (as a desktop's "open with"
// passes them) are listed at start; scripts convert with kolvex-convert.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <QApplication>
#include <QFileInfo>
#include <QStringList>

#include "app/ConverterApp.h"
#include "app/Translations.h"
#include "app/WebView.h"
#include "image/Limits.h"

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

bool VariableSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// Whether the window system Qt will be asked for can be reached. Without one Qt aborts with
// a page of plugin advice; a user without a display is better served by one line. The
// platforms are "-platform NAME" (which QApplication takes later) or else QT_QPA_PLATFORM, a
// list such as "wayland;xcb" tried in order, each NAME perhaps followed by ":options"; none
// named means X11 or Wayland. "-display" names an X11 display. Only X11 and Wayland need a
// display server; the others (offscreen, minimal, vnc, eglfs ...) are left to Qt.
bool DisplayReachable(int argc, char** argv)
{
    std::string platforms;
    if (const char* variable = std::getenv("QT_QPA_PLATFORM")) platforms = variable;
    bool x11 = VariableSet("DISPLAY");
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--") break;
        if (argument == "-platform" || argument == "--platform") platforms = argv[i + 1];
        if (argument == "-display" || argument == "--display") x11 = true;
    }
    const bool wayland = VariableSet("WAYLAND_DISPLAY") || VariableSet("WAYLAND_SOCKET");
    if (platforms.empty()) return x11 || wayland;
    size_t start = 0;
    while (start <= platforms.size()) {
        const size_t end = std::min(platforms.find(';', start), platforms.size());
        const std::string entry = platforms.substr(start, end - start);
        const std::string name = entry.substr(0, entry.find(':'));
        if (name == "xcb") {
            if (x11) return true;
        } else if (name.rfind("wayland", 0) == 0) {
            if (wayland) return true;
        } else if (!name.empty()) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!DisplayReachable(argc, argv)) {
        std::fputs("kolvex: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set); "
                   "to convert from the command line use kolvex-convert -t FORMAT FILE...\n",
                   stderr);
        return 1;
    }
    // A picture may take a quarter of this machine's memory, as in kolvex-convert.
    limits::SetImageBytes(limits::MachineImageBytes());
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
