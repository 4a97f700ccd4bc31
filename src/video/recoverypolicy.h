#pragma once

#include <QString>
#include <array>
#include <chrono>
#include <functional>
#include <optional>

// How the advertisement panel brings a failed video back. It takes in what happened to the player
// and to the copy kept on disk, reads the time off a clock it is given, and answers each event with
// a decision; it runs no timer and touches no player, so it is tested on its own with a clock of
// the test's.
//
// A player that cannot open the video, breaks off, shows no new frame for `stall` while it should
// be playing, or has neither opened nor failed after `open`, is started again: from the kept copy
// at once, or, without one, from the server once the server has answered since (a check, or the
// download it is sending). A picture that stands still for `stillWhileMoving` while the position in
// the video goes on (a file that decodes no more, a decoder that gave up) counts as a stall too. A video that
// fails the same way again is started again no sooner than `retry` after its last such restart; a new video
// (a new copy, or the copy retired) is tried at once. A kept copy that fails twice without a whole pass
// played in between is given up: the video is played from the server until there is a new copy.
struct VideoRecoveryTimes
{
    std::chrono::milliseconds stall{std::chrono::seconds(10)};
    std::chrono::milliseconds retry{std::chrono::minutes(1)};
    std::chrono::milliseconds open{std::chrono::seconds(30)};
    std::chrono::milliseconds stillWhileMoving{std::chrono::seconds(1)};
};

class RecoveryPolicy
{
public:
    using Times = VideoRecoveryTimes;
    enum class Failure { NotOpened, Broke, Stalled };
    enum class Source { Copy, Server };
    // Milliseconds on a steady time line.
    using Clock = std::function<qint64()>;

    struct Decision
    {
        enum class Next {
            Nothing,     // nothing until the next event
            LookAgain,   // call look() after `in`
            Restart,     // start the player again now, from `from`; `why` goes in the log line
            Wait,        // a restart is owed: call timeUp() after `in`
            AwaitServer, // a restart is owed, from the server, once it has answered
        };
        Next next = Next::Nothing;
        std::chrono::milliseconds in{0};
        Source from = Source::Copy;
        QString why;
        // A failure the policy saw itself (a stall, an opening that took too long): the player is to
        // be stopped, and the failure logged with failedWhy.
        std::optional<Failure> failed;
        QString failedWhy;
        // The kept copy failed again: it is not played any more (the cache may fetch it again);
        // copyFailure says how it failed.
        bool copyGivenUp = false;
        QString copyFailure;
    };

    explicit RecoveryPolicy(Times times = Times(), Clock clock = {});

    Times times() const { return m_times; }
    void setTimes(Times times) { m_times = times; }
    // How often the frames are looked at while playing: a few looks per stall time, at most one a
    // second.
    std::chrono::milliseconds lookPeriod() const;

    // What the player can be started from: is there a cache at all, does it keep a copy now, is
    // the server sending the body of a video now.
    void setHasCache(bool hasCache) { m_hasCache = hasCache; }
    void setCopyKept(bool kept) { m_copyKept = kept; }
    void setServerSending(bool sending) { m_serverSending = sending; }
    // The kept copy is usable: kept, and not given up.
    bool copyUsable() const { return m_copyKept && !m_copyGivenUp; }

    // A preparation begins (the player opens its source).
    Decision opening();
    // The player has opened its source and plays; frames is its frame count now.
    Decision playing(quint64 frames, bool fromCopy);
    // The player went on, at a loop boundary, to another source: the kept copy or the server's.
    void sourceSwitched(bool toCopy);
    // A LookAgain is due: frames is the player's frame count now, positionMs where it is in the
    // pass (-1: unknown), frameMs how long its last frame is to be shown (a still in the video may
    // be shown for seconds).
    Decision look(quint64 frames, qint64 positionMs = -1, qint64 frameMs = 0);
    // A whole pass of the video has been shown: the source is good.
    void passCompleted();
    Decision notOpened(const QString &why);
    Decision broke(const QString &reason);
    Decision serverAnswered();
    // A new copy is on offer, or the kept one was retired: a new video.
    Decision offerChanged();
    // A Wait is up.
    Decision timeUp();
    // The panel is taken down: nothing is owed any more.
    void reset();

    bool restartOwed() const { return m_owed.has_value(); }
    int restarts() const { return m_restarts; }

private:
    enum class Phase { Idle, Opening, Playing, Failed };

    Decision fail(Failure kind, const QString &why);
    Decision decideRestart();
    qint64 now() const;

    Times m_times;
    Clock m_clock;
    Phase m_phase = Phase::Idle;
    bool m_hasCache = false;
    bool m_copyKept = false;
    bool m_serverSending = false;
    bool m_playingCopy = false;
    bool m_copyGivenUp = false;
    int m_copyFailures = 0; // failures of the kept copy since its last whole pass
    qint64 m_openingSince = 0;
    quint64 m_frames = 0;
    qint64 m_stillSince = 0;
    qint64 m_stillAtPosition = -1; // the position when the picture last changed
    qint64 m_positionMoved = 0;    // how far it has moved since (ms)
    std::optional<Failure> m_owed; // a restart is owed after this failure
    QString m_owedWhy;
    bool m_serverAnswered = false;                      // since the restart fell due
    qint64 m_waitUntil = 0;                             // the owed restart is not due before this
    std::array<std::optional<qint64>, 3> m_lastRestart; // by Failure
    int m_restarts = 0;
};
