#pragma once

#include <QCoroTask>
#include <QString>
#include <memory>

class QSettings;

// The key-value store kept between runs (the registry on Windows, an INI file elsewhere).
class PreferenceStore
{
public:
    virtual ~PreferenceStore() = default;
    // Completes when the store is ready; throws std::runtime_error when it cannot be opened.
    virtual QCoro::Task<> open() = 0;
    // Starts writing one entry; the outcome is not reported.
    virtual void write(const QString &key, const QString &value) = 0;
};

// QSettings in the native format, organisation and application "queue-display".
class NativePreferenceStore final : public PreferenceStore
{
public:
    NativePreferenceStore();
    ~NativePreferenceStore() override;
    // Opens the store once; writes go to that same store.
    QCoro::Task<> open() override;
    void write(const QString &key, const QString &value) override;

private:
    std::unique_ptr<QSettings> m_settings;
};
