#include "platform/preferences.h"

#include <QSettings>
#include <qcorotimer.h>
#include <stdexcept>

NativePreferenceStore::NativePreferenceStore() = default;
NativePreferenceStore::~NativePreferenceStore() = default;

QCoro::Task<> NativePreferenceStore::open()
{
    // Opening is answered on a later turn of the event loop, like every other wait of a load.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!m_settings)
        m_settings =
            std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                        QStringLiteral("queue-display"), QStringLiteral("queue-display"));
    if (m_settings->status() != QSettings::NoError || !m_settings->isWritable())
        throw std::runtime_error("preference store cannot be opened: " +
                                 m_settings->fileName().toStdString());
}

void NativePreferenceStore::write(const QString &key, const QString &value)
{
    // Written to storage by QSettings on its own (at the latest when the store goes away).
    if (m_settings)
        m_settings->setValue(key, value);
}
