// The window's language, chosen by the system locale: English where the user's languages ask
// for it, the Chinese texts the windows were written in otherwise. Qt's own dialogs and
// buttons (the file dialog, "OK", "Cancel") are put in the same language.
#pragma once

#include <QLocale>
#include <QString>
#include <QTranslator>

// The language the windows speak now, as a language tag: "zh-CN" for the texts they were
// written in, "en" while the English translation is installed. The web view asks for its
// page in this language.
QString WindowLanguage();

class Translations {
public:
    // Installs the translators into the running application for as long as this object lives.
    explicit Translations(const QLocale& locale = QLocale());
    ~Translations();
    Translations(const Translations&) = delete;
    Translations& operator=(const Translations&) = delete;

    // Whether the window speaks English; otherwise its own Chinese texts stand.
    bool English() const { return english; }

private:
    QTranslator ours;
    QTranslator qt;
    bool english = false;
    bool qtInstalled = false;
};
