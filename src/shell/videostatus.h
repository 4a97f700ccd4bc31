#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

// What the advertisement panel says of its video, for the display's status report: the output it
// draws in, its phase, the source it plays (the kept copy or the server's stream), the restarts
// and the kept copy. The panel reports into it where these change; readers take a copy.
class VideoStatus : public QObject
{
    Q_OBJECT
public:
    struct Facts
    {
        QString output; // "window" or "scene"; empty before the player is made
        QString phase;  // the panel's phase: "preparing", "playing", "stopped", "asleep", ...
        QUrl source;    // what the player plays (a file URL: the kept copy); empty before the first
        int restarts = 0;
        QString copyPath; // the complete copy on offer; empty when there is none
    };

    explicit VideoStatus(QObject *parent = nullptr);
    ~VideoStatus() override;

    const Facts &facts() const { return m_facts; }
    void report(const Facts &facts);

    // Complete copies taken up since the start, and their bytes (each new copy's file length when
    // it was first on offer).
    qint64 copiesSeen() const { return m_copiesSeen; }
    qint64 copyBytesSeen() const { return m_copyBytesSeen; }

private:
    Facts m_facts;
    qint64 m_copiesSeen = 0;
    qint64 m_copyBytesSeen = 0;
};
