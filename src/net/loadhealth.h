#pragma once

#include "net/failurefacts.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <array>

#include "platform/clock.h"

// How the display's loads from the clinic server are faring: for the settings, the queue and the
// acknowledgement, the time of the last success and of the last failure with its facts and words,
// and since when a load has failed without a success in between. The model tells it the end of
// every load; the status line on the screen reads it, and so may anything else that reports the
// display's health. Every failed load is one line in the diagnostic log (the words, the address
// and the HTTP status), and the first success after failures one more.
class LoadHealth : public QObject
{
    Q_OBJECT
public:
    enum class Load { Settings, Queue, Acknowledgement };
    static constexpr int kLoads = 3;

    struct State
    {
        QDateTime lastSuccess;
        QDateTime lastFailure;
        wire::FailureFacts lastFailureFacts; // of the last failure
        // When the first load that failed after the last success was started; invalid while the
        // last load succeeded (or none has ended yet).
        QDateTime failingSince;
        int failuresInRow = 0;
        qint64 successes = 0;
        qint64 failures = 0;
        std::array<qint64, wire::FailureFacts::kKinds> failuresByKind{}; // indexed by the Kind
        bool failing() const { return failingSince.isValid(); }
        QString words() const { return QString::fromStdString(lastFailureFacts.words); }
    };

    // clock is not owned and must outlive this object.
    explicit LoadHealth(Clock *clock, QObject *parent = nullptr);
    ~LoadHealth() override;

    Clock *clock() const { return m_clock; }
    QDateTime now() const;
    const State &state(Load load) const { return m_states[size_t(load)]; }

    // A load of this kind has ended well.
    void succeeded(Load load);
    // A load of this kind, started at startedAt, has failed.
    void failed(Load load, const wire::FailureFacts &facts, const QDateTime &startedAt);

    // "settings", "queue", "acknowledgement".
    static const char *name(Load load);

signals:
    void changed(LoadHealth::Load load);

private:
    QPointer<Clock> m_clock;
    std::array<State, kLoads> m_states;
};
