#include "app/WebView.h"

#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QSettings>
#include <QTextBrowser>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace {

const char* const kStartPath = "/showlinks/Tessaview.html";

void AddChromiumFlag(QByteArray& flags, const QByteArray& flag)
{
    if (flags.split(' ').contains(flag)) return;
    if (!flags.isEmpty()) flags += ' ';
    flags += flag;
}

bool HelperProcessPresent()
{
    const QByteArray configured = qgetenv("QTWEBENGINE_PROCESS_PATH");
    if (!configured.isEmpty()) return QFileInfo(QFile::decodeName(configured)).isExecutable();
    const QString path = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + "/QtWebEngineProcess";
    return QFileInfo(path).isExecutable();
}

}  // namespace

void PrepareWebEngineEnvironment()
{
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // The page is a small banner; software drawing is enough and works on every machine.
    AddChromiumFlag(flags, "--disable-gpu");
    if (geteuid() == 0) {
        // The engine's sandbox cannot run as root and the engine aborts instead of starting.
        AddChromiumFlag(flags, "--no-sandbox");
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    // The engine reports its set-up (GL type, flags, "Sandboxing disabled by user.") at info
    // level on every start; that is not the user's business. Warnings still come through, and
    // QT_LOGGING_RULES can turn the reports back on.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false\ndefault.info=false"));
}

QUrl StartPage(const QSettings& settings, const QString& language)
{
    const QString host = settings.value(kWebHostKey).toString().trimmed();
    if (host.isEmpty()) return QUrl();
    // Only a host (and port) may come from the setting; anything that would change the scheme,
    // the path or add credentials makes the address unusable rather than different.
    QUrl url;
    url.setScheme("https");
    url.setAuthority(host, QUrl::StrictMode);
    url.setPath(kStartPath);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.path() != kStartPath) return QUrl();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("lang"), language);
    url.setQuery(query);
    return url;
}

bool WebEngineUsable()
{
    if (!qEnvironmentVariableIsEmpty("KOLVEX_NO_WEBENGINE")) return false;
    const QString platform = QGuiApplication::platformName();
    if (platform == "offscreen" || platform == "minimal") return false;
    return HelperProcessPresent();
}

QString LocalPage(const QString& language)
{
    QFile page(language == QLatin1String("en") ? QStringLiteral(":/web/start_en.html") : QStringLiteral(":/web/start.html"));
    if (!page.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(page.readAll());
}

QWidget* CreateWebView(const QUrl& startPage, const QString& language, QWidget* parent)
{
    if (!WebEngineUsable()) {
        auto* text = new QTextBrowser(parent);
        text->setOpenLinks(false);
        text->setHtml(LocalPage(language));
        return text;
    }
    auto* view = new QWebEngineView(parent);
    // The site may also choose its language from the request's header, as sites usually do.
    view->page()->profile()->setHttpAcceptLanguage(language);
    // A failed load shows the engine's own error page and touches nothing else.
    if (startPage.isEmpty())
        view->setHtml(LocalPage(language), QUrl("qrc:/web/"));
    else
        view->load(startPage);
    return view;
}
