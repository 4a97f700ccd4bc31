/*
 * Loads the typeface from the application's resources into Qt's font database on the first call
 * and keeps the resulting family name for later calls.
 */
#include "platform/fonts.h"

#include "platform/diaglog.h"

#include <QFile>
#include <QFontDatabase>

QString registerDisplayFonts()
{
    static QString family = [] {
        const QString path = QStringLiteral(":/fonts/ABeeZee-Regular.ttf");
        if (QFile::exists(path)) {
            // A font that fails to load has an empty family list and ends in the fallback below.
            const int id = QFontDatabase::addApplicationFont(path);
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (!families.isEmpty())
                return families.first();
        }
        qCWarning(lcScreen) << "the ABeeZee typeface is not built in; the token list uses the default sans";
        return QStringLiteral("sans-serif");
    }();
    return family;
}
