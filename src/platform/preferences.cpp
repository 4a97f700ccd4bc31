#include "platform/preferences.h"

#include <QSettings>
#include <QTimer>
#include <qcorotimer.h>
#include <stdexcept>

QCoro::Task<> NativePreferenceStore::open()
{
    // Opening is answered on a later turn of the event loop, like every other wait of a load.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("queue-display"),
                       QStringLiteral("queue-display"));
    if (settings.status() != QSettings::NoError || !settings.isWritable())
        throw std::runtime_error("preference store cannot be opened: " + settings.fileName().toStdString());
}

void NativePreferenceStore::write(const QString &key, const QString &value)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("queue-display"),
                       QStringLiteral("queue-display"));
    settings.setValue(key, value);
}
