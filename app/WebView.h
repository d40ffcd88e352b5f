// The web view at the bottom of the converter window: one page of the maker's web site on a
// host taken from the settings, a local page when no host is set, and a plain text view
// wherever the browser engine cannot run, so the converter opens in any case.
#pragma once

#include <QString>
#include <QUrl>

class QSettings;
class QWidget;

// The settings key that holds the start page's host (a host name, optionally with a port).
inline constexpr const char* kWebHostKey = "web/host";

// Set before the application object exists: the browser engine reads its flags once, and
// without these it refuses to start as root (no sandbox) or on machines without a GPU. Also
// keeps the engine's start-up reports off standard error.
void PrepareWebEngineEnvironment();

// https://HOST/showlinks/Tessaview.html?lang=LANGUAGE for the host in the settings; an empty
// URL when no host is set or it is not a plain host[:port]. LANGUAGE is a language tag ("en").
QUrl StartPage(const QSettings& settings, const QString& language);

// Whether the browser engine can run here: not on the offscreen or minimal platforms (tests,
// headless runs), not when KOLVEX_NO_WEBENGINE is set, not when its helper process is missing.
bool WebEngineUsable();

// The page shown when no host is set, and in the plain text view, in the language given:
// English for "en", Chinese for every other.
QString LocalPage(const QString& language);

// The view, navigated to startPage (or showing the local page when it is empty), asking the
// site for pages in language first.
QWidget* CreateWebView(const QUrl& startPage, const QString& language, QWidget* parent);
