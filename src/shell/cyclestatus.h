#pragma once

#include <QDateTime>
#include <QObject>

// What the announcement cycle says of its walk, for the display's status report: the entry the
// next tick passes, how long its passes take, and how its timer keeps time (ticks delivered and
// dropped, how late). The
// screen reports into it at every tick; readers take a copy.
class CycleStatus : public QObject
{
    Q_OBJECT
public:
    struct Facts
    {
        qint64 position = 0;     // the entry the next tick passes
        qint64 ticks = 0;        // ticks delivered
        qint64 ticksDropped = 0; // ticks dropped because the UI thread was busy when they fell due
        qint64 lastLatenessNs = 0;
        qint64 maxLatenessNs = 0;
        QDateTime lastTick; // wall clock; invalid before the first tick
        // How long the last pass over the list took (0 before the first has ended), and how long
        // the current one is expected to take in all, in seconds.
        double lastPassSeconds = 0.0;
        double expectedPassSeconds = 0.0;
    };

    explicit CycleStatus(QObject *parent = nullptr);
    ~CycleStatus() override;

    const Facts &facts() const { return m_facts; }
    void report(const Facts &facts) { m_facts = facts; }

private:
    Facts m_facts;
};
