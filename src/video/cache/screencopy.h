#pragma once

#include "video/cache/cacheindex.h"
#include "video/cache/copyverifier.h"
#include "video/gst/preparedcopy.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class MediaCache;

// The copy of the kept copy prepared for the screen. The player scales every frame of the kept copy
// to a size (device pixels) and shows at most fps frames a second (setScreen()); once that has held
// for prepareDelay, a copy of the kept copy at that size is made (PreparedCopyMaker), checked to play
// the same way as a download, and offered by preparedPath() (preparedReady()). It is a second kept
// file: it goes with the copy it was made from, and the cache's record names it, so that the next
// start plays it at once (the length and modification time it was checked with are compared, as for
// the kept copy); a file the record does not name is checked again before it is offered. An empty
// size asks for none.
//
// It follows the cache it is made for: a kept copy taken up at the cache's start, a new copy
// (copyReady: the prepared copy of the one before went with it, one of the new copy is made) and a
// copy retired (copyRetired: the one being made is given up). Options, folder, record and the way a
// copy is shown to play are the cache's. All on the thread of the cache, which must outlive it.
class ScreenCopy : public QObject
{
    Q_OBJECT
public:
    explicit ScreenCopy(MediaCache *cache, QObject *parent = nullptr);
    // Gives a copy being made up and removes its partial file.
    ~ScreenCopy() override;

    // The size the player scales every frame to, and the frame rate it shows them at.
    void setScreen(QSize size, int fps);
    // The prepared copy for the screen set, of the copy on offer, unchanged since it was checked;
    // empty when there is none (yet). Until setScreen() is first called, the one the record names
    // (the screen is most likely the one it was made for; a player that scales goes on scaling
    // it). A changed one is offered no more, removed and made again.
    QString preparedPath() const;
    // The player found the prepared copy at path broken: it is removed and not made again from
    // this copy (the kept copy plays), with one log line.
    void reportBroken(const QString &path, const QString &why);
    // Asked before a copy is begun: while it answers true (the player has a second source open, to
    // go over to at the end of the pass), the copy waits, asked again every second, for at most ten
    // minutes. None: never waits.
    void setPlayerSwitching(std::function<bool()> switching) { m_playerSwitching = std::move(switching); }
    // The milliseconds the last prepared copy took to make (0: none was made in this run).
    qint64 lastPrepareMs() const { return m_lastPrepareMs; }

signals:
    // A prepared copy for the screen is on offer at path (preparedPath()).
    void preparedReady(const QString &path);
    // The prepared copy on offer is offered no more (changed on disk, or found broken).
    void preparedRetired();

private:
    void onCacheStarted();
    void onCopyReady();
    void onCopyRetired();
    QString wantedPrepared() const;
    void prepareNow();
    void stopPreparing();
    void verifyPrepared(const QString &path);
    void onPreparedMade(bool made, const QString &why, bool tooLarge);
    void onChecked(bool answered);
    // The bytes the copy may take: at most 1.5 x the kept copy, within what videoCacheMaxMB (every
    // file of the folder counted) and the disk leave; othersGoing: a copy for another size is still
    // on disk, on its way out.
    qint64 roomForCopy(const QString &wanted, bool *othersGoing) const;
    void onPreparedVerified(bool plays, const QString &why);
    void preparedFailed(const QString &why);
    void onPreparedDamaged();
    // The prepared copy the cache's record names for the copy on offer; null when none.
    const PreparedRecord *prepared() const;
    // The record names the prepared copy (or none).
    void recordPrepared(const std::optional<PreparedRecord> &prepared);

    QPointer<MediaCache> m_cache;
    QSize m_screenSize;
    int m_screenFps = 0;
    bool m_screenKnown = false; // setScreen() was called
    QTimer m_prepareTimer;
    QString m_preparing;              // the file being made or checked
    bool m_preparingExisting = false; // it is one an earlier run made
    std::unique_ptr<PreparedCopyMaker> m_maker;
    std::unique_ptr<CopyVerifier> m_preparedVerifier;
    QString m_preparedFailedFor; // the copy no prepared copy is made of any more
    bool m_prepareUnavailableLogged = false;
    mutable bool m_preparedDamageQueued = false;
    qint64 m_lastPrepareMs = 0;
    int m_killedTries = 0; // copies of the kept copy whose program was killed from outside
    std::function<bool()> m_playerSwitching;
    QElapsedTimer m_switchWait; // since a copy first waited for the player's switch
};
