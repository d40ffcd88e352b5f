#include "app/Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

QString WindowLanguage()
{
    // Translated like every other text, so it follows whichever translation is installed.
    return QCoreApplication::translate("Translations", "zh-CN");
}

Translations::Translations(const QLocale& locale)
{
    // Only an English translation ships: for every other language the lookup finds nothing
    // and the Chinese source texts stay.
    english = ours.load(locale, QStringLiteral("kolvex"), QStringLiteral("_"), QStringLiteral(":/i18n"));
    if (english) {
        QCoreApplication::installTranslator(&ours);
        return;
    }
    // Qt's texts are English at source; beside our Chinese they are put in Chinese too.
    qtInstalled = qt.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (qtInstalled) QCoreApplication::installTranslator(&qt);
}

Translations::~Translations()
{
    if (english) QCoreApplication::removeTranslator(&ours);
    if (qtInstalled) QCoreApplication::removeTranslator(&qt);
}
