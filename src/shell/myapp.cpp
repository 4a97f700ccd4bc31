#include "shell/myapp.h"

#include "shell/appcontext.h"

#include <QQmlApplicationEngine>
#include <QVariantMap>

namespace MyApp {

QUrl rootUrl() { return QUrl(QStringLiteral("qrc:/qt/qml/QueueDisplay/screen/qml/MyApp.qml")); }

QLocale supportedLocale() { return QLocale(QLocale::English, QLocale::UnitedStates); }

void load(QQmlApplicationEngine &engine, AppContext *app)
{
    QLocale::setDefault(supportedLocale());
    engine.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(app)}});
    engine.load(rootUrl());
}

} // namespace MyApp
