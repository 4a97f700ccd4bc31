#include "video/cache/screencopy.h"

#include "platform/diaglog.h"
#include "platform/safefile.h"
#include "video/cache/mediacache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// Left free on the cache folder's disk by the copy prepared for the screen.
constexpr qint64 kDiskReserve = 64 * kMiB;
// How soon a copy that found no room looks again while a copy for another size is on its way out.
constexpr std::chrono::seconds kRoomRetry{10};
// How often a copy waiting for the player to finish going over to another source asks again, and
// for how long at most it waits (a pass of a long advertisement).
constexpr std::chrono::seconds kSwitchRetry{1};
constexpr qint64 kSwitchWaitMaxMs = 10 * 60 * 1000;
// How often a copy whose program was killed from outside is tried again, for one kept copy.
constexpr int kKilledTries = 2;

} // namespace

ScreenCopy::ScreenCopy(MediaCache *cache, QObject *parent) : QObject(parent), m_cache(cache)
{
    m_prepareTimer.setSingleShot(true);
    connect(&m_prepareTimer, &QTimer::timeout, this, &ScreenCopy::prepareNow);
    connect(cache, &MediaCache::started, this, &ScreenCopy::onCacheStarted);
    connect(cache, &MediaCache::copyReady, this, &ScreenCopy::onCopyReady);
    connect(cache, &MediaCache::copyRetired, this, &ScreenCopy::onCopyRetired);
    connect(cache, &MediaCache::checked, this, &ScreenCopy::onChecked);
}

void ScreenCopy::onChecked(bool answered)
{
    // The video holds: the copy that waited for it is made now.
    if (answered && m_cache->videoHolds() && m_cache->keptCopy() && !m_screenSize.isEmpty() &&
        m_preparing.isEmpty() && !m_prepareTimer.isActive() && preparedPath().isEmpty())
        m_prepareTimer.start(m_cache->options().prepareDelay);
}

qint64 ScreenCopy::roomForCopy(const QString &wanted, bool *othersGoing) const
{
    const qint64 kept = QFileInfo(m_cache->copyPath()).size();
    qint64 used = 0;
    *othersGoing = false;
    const QFileInfoList files =
        QDir(m_cache->index().folder()).entryInfoList({QStringLiteral("advert*")}, QDir::Files);
    for (const QFileInfo &file : files) {
        if (file.fileName() == wanted + QStringLiteral(".part"))
            continue;
        used += file.size();
        *othersGoing = *othersGoing || file.fileName().contains(QLatin1String(".prepared-"));
    }
    qint64 room = std::min(kept + kept / 2, m_cache->options().maxBytes - used);
    const qint64 free = m_cache->index().bytesAvailable();
    if (free >= 0)
        room = std::min(room, free - kDiskReserve);
    return room;
}

ScreenCopy::~ScreenCopy()
{
    m_prepareTimer.stop();
    m_preparedVerifier.reset();
    if (m_maker)
        m_maker->cancel();
    if (!m_preparing.isEmpty() && !m_preparingExisting && m_cache)
        QFile::remove(m_cache->index().pathOf(m_preparing) + QStringLiteral(".part"));
}

const PreparedRecord *ScreenCopy::prepared() const
{
    if (!m_cache || !m_cache->keptCopy() || !m_cache->keptCopy()->prepared)
        return nullptr;
    return &*m_cache->keptCopy()->prepared;
}

void ScreenCopy::onCacheStarted()
{
    if (m_cache->keptCopy() && !m_screenSize.isEmpty())
        m_prepareTimer.start(m_cache->options().prepareDelay);
}

void ScreenCopy::onCopyReady()
{
    // The prepared copy of the one before went with it; one of this copy is made.
    stopPreparing();
    m_killedTries = 0;
    if (!m_screenSize.isEmpty())
        m_prepareTimer.start(m_cache->options().prepareDelay);
}

void ScreenCopy::onCopyRetired()
{
    // Its prepared copies went with it.
    stopPreparing();
}

void ScreenCopy::setScreen(QSize size, int fps)
{
    if (!m_cache->options().prepareForScreen)
        size = QSize();
    m_screenKnown = true;
    fps = std::clamp(fps, 1, 240);
    if (size == m_screenSize && (size.isEmpty() || fps == m_screenFps))
        return;
    m_screenSize = size;
    m_screenFps = fps;
    // A copy being made for the size before is given up; a new one waits until the size holds.
    if (!m_preparing.isEmpty() && m_preparing != wantedPrepared())
        stopPreparing();
    if (size.isEmpty() || !m_cache->isStarted())
        m_prepareTimer.stop();
    else
        m_prepareTimer.start(m_cache->options().prepareDelay);
}

QString ScreenCopy::wantedPrepared() const
{
    if (!m_cache->keptCopy() || m_screenSize.isEmpty())
        return {};
    return CacheIndex::preparedName(m_cache->keptCopy()->fileName, m_screenSize, m_screenFps);
}

QString ScreenCopy::preparedPath() const
{
    if (!prepared() || !m_cache->options().prepareForScreen || m_cache->copyPath().isEmpty() ||
        (m_screenKnown && prepared()->fileName != wantedPrepared()))
        return {};
    if (!m_cache->index().intact(*prepared())) {
        // Changed on disk since it was checked: offered no more; removed and made again from the
        // event loop (this may be a player asking from inside a signal of its own).
        if (!m_preparedDamageQueued) {
            m_preparedDamageQueued = true;
            QMetaObject::invokeMethod(
                const_cast<ScreenCopy *>(this),
                [this] { const_cast<ScreenCopy *>(this)->onPreparedDamaged(); }, Qt::QueuedConnection);
        }
        return {};
    }
    return m_cache->index().pathOf(prepared()->fileName);
}

void ScreenCopy::onPreparedDamaged()
{
    m_preparedDamageQueued = false;
    if (!prepared())
        return;
    QString damage;
    if (m_cache->index().intact(*prepared(), &damage))
        return;
    qCWarning(lcCache).noquote()
        << QStringLiteral("video cache: the copy prepared for the screen %1 is gone or "
                          "changed (%2); it is removed and made again")
               .arg(QDir::toNativeSeparators(m_cache->index().pathOf(prepared()->fileName)), damage);
    m_cache->index().supersede(prepared()->fileName);
    recordPrepared(std::nullopt);
    emit preparedRetired();
    m_prepareTimer.start(0);
}

void ScreenCopy::recordPrepared(const std::optional<PreparedRecord> &prepared)
{
    m_cache->recordPrepared(prepared);
}

void ScreenCopy::reportBroken(const QString &path, const QString &why)
{
    if (!prepared() || !m_cache->keptCopy() || path.isEmpty() ||
        QFileInfo(path).absoluteFilePath() !=
            QFileInfo(m_cache->index().pathOf(prepared()->fileName)).absoluteFilePath())
        return;
    qCWarning(lcCache).noquote() << QStringLiteral(
                                        "video cache: the copy prepared for the screen %1 does not play "
                                        "(%2); it is removed, and the kept copy plays scaled")
                                        .arg(QDir::toNativeSeparators(path), why);
    m_cache->index().supersede(prepared()->fileName);
    m_preparedFailedFor = m_cache->keptCopy()->fileName;
    recordPrepared(std::nullopt);
    emit preparedRetired();
}

void ScreenCopy::stopPreparing()
{
    m_preparedVerifier.reset();
    if (m_maker)
        m_maker->cancel();
    if (!m_preparing.isEmpty() && !m_preparingExisting)
        QFile::remove(m_cache->index().pathOf(m_preparing) + QStringLiteral(".part"));
    m_preparing.clear();
    m_preparingExisting = false;
}

void ScreenCopy::prepareNow()
{
    const QString wanted = wantedPrepared();
    if (wanted.isEmpty() || m_cache->copyPath().isEmpty() || m_preparing == wanted)
        return;
    if (prepared() && prepared()->fileName == wanted && !preparedPath().isEmpty())
        return;
    if (m_preparedFailedFor == m_cache->keptCopy()->fileName)
        return; // logged once; the kept copy plays scaled
    // A video that changed at the last check is prepared once a check finds it the same: a server
    // whose video changes at every check would have every version of it prepared (onChecked()).
    if (!m_cache->videoHolds())
        return;
    // The player still has the source before open beside the one it goes over to at the end of the
    // pass (on a first start: the server's stream beside the kept copy): two decoders' pictures and
    // the child's on top of them are more than a small machine has. The copy waits for the switch.
    if (m_playerSwitching && m_playerSwitching()) {
        if (!m_switchWait.isValid())
            m_switchWait.start();
        if (m_switchWait.elapsed() < kSwitchWaitMaxMs) {
            m_prepareTimer.start(kSwitchRetry);
            return;
        }
    }
    m_switchWait.invalidate();
    const QString unavailable = PreparedCopyMaker::unavailableReason();
    if (!unavailable.isEmpty()) {
        if (!m_prepareUnavailableLogged) {
            m_prepareUnavailableLogged = true;
            qCInfo(lcCache).noquote()
                << QStringLiteral("video cache: no copy is prepared for the screen (%1); the "
                                  "kept copy is scaled at every frame")
                       .arg(unavailable);
        }
        return;
    }
    stopPreparing();
    m_preparing = wanted;
    const QString target = m_cache->index().pathOf(wanted);
    if (!safefile::removeIfLink(target) && QFileInfo(target).isFile()) {
        // Made by an earlier run: checked again before it is offered.
        m_preparingExisting = true;
        verifyPrepared(target);
        return;
    }
    // Copies for other sizes play no more (the kept copy does until this one is made): they go, as
    // soon as the player has let go of them, and leave their room to this one.
    for (const QString &other : m_cache->index().preparedOf(m_cache->keptCopy()->fileName)) {
        if (other == wanted)
            continue;
        if (prepared() && prepared()->fileName == other)
            recordPrepared(std::nullopt);
        m_cache->index().supersede(other);
    }
    bool othersGoing = false;
    const qint64 room = roomForCopy(wanted, &othersGoing);
    // Less than a quarter of the kept copy is no room for a copy worth its picture.
    if (room < QFileInfo(m_cache->copyPath()).size() / 4) {
        m_preparing.clear();
        if (othersGoing) {
            m_prepareTimer.start(kRoomRetry);
            return;
        }
        m_preparedFailedFor = m_cache->keptCopy()->fileName;
        const qint64 free = m_cache->index().bytesAvailable();
        qCInfo(lcCache).noquote()
            << QStringLiteral("video cache: no copy is prepared for the screen (%1 MB left for it under "
                              "videoCacheMaxMB=%2 with %3 MB free on disk); the kept copy is scaled at "
                              "every frame")
                   .arg(double(std::max<qint64>(room, 0)) / kMiB, 0, 'f', 1)
                   .arg(m_cache->options().maxBytes / kMiB)
                   .arg(free >= 0 ? double(free) / kMiB : -1.0, 0, 'f', 0);
        return;
    }
    if (!m_maker) {
        m_maker = std::make_unique<PreparedCopyMaker>();
        connect(m_maker.get(), &PreparedCopyMaker::finished, this, &ScreenCopy::onPreparedMade);
    }
    qCInfo(lcCache).noquote() << QStringLiteral("video cache: preparing a copy for the screen at %1x%2, at "
                                                "most %3 frames a second, at most %4 bytes: %5")
                                     .arg(m_screenSize.width())
                                     .arg(m_screenSize.height())
                                     .arg(m_screenFps)
                                     .arg(room)
                                     .arg(QDir::toNativeSeparators(target));
    m_maker->make(m_cache->copyPath(), target + QStringLiteral(".part"), m_screenSize, m_screenFps, room);
}

void ScreenCopy::onPreparedMade(bool made, const QString &why, bool)
{
    if (m_preparing.isEmpty())
        return;
    if (!made) {
        if (m_maker->lastWasKilled() && m_cache->keptCopy() && m_killedTries < kKilledTries) {
            // Killed from outside, most likely by the out-of-memory killer while the machine was
            // short: the same file may be made later, when it has room.
            ++m_killedTries;
            const QString target = m_cache->index().pathOf(m_preparing);
            stopPreparing();
            const auto delay = m_cache->options().prepareRetryDelay;
            qCWarning(lcCache).noquote()
                << QStringLiteral("video cache: the copy for the screen %1 could not be made: %2; it is "
                                  "tried again in %3 s")
                       .arg(QDir::toNativeSeparators(target), why)
                       .arg(QString::number(double(delay.count()) / 1000.0));
            m_prepareTimer.start(delay);
            return;
        }
        preparedFailed(why);
        return;
    }
    m_lastPrepareMs = m_maker->lastMakeMs();
    verifyPrepared(m_cache->index().pathOf(m_preparing) + QStringLiteral(".part"));
}

void ScreenCopy::verifyPrepared(const QString &path)
{
    m_preparedVerifier = m_cache->verifierMaker()();
    connect(m_preparedVerifier.get(), &CopyVerifier::finished, this, &ScreenCopy::onPreparedVerified);
    m_preparedVerifier->verify(path, m_cache->options().verifyTimeout);
}

void ScreenCopy::onPreparedVerified(bool plays, const QString &why)
{
    disconnect(m_preparedVerifier.get(), nullptr, this, nullptr);
    m_preparedVerifier.release()->deleteLater(); // this runs inside its signal
    if (m_preparing.isEmpty() || !m_cache->keptCopy())
        return;
    const QString name = m_preparing;
    const QString target = m_cache->index().pathOf(name);
    if (!plays) {
        if (m_preparingExisting) {
            // Left by an earlier run and no good now: made anew.
            qCInfo(lcCache).noquote() << "video cache: the copy prepared for the screen" << target
                                      << "by an earlier run does not play (" + why + "); it is made again";
            m_preparing.clear();
            m_preparingExisting = false;
            QFile::remove(target);
            m_prepareTimer.start(0);
            return;
        }
        preparedFailed(QStringLiteral("it does not play: ") + why);
        return;
    }
    if (!m_preparingExisting) {
        QFile::remove(target);
        if (!safefile::rename(target + QStringLiteral(".part"), target)) {
            preparedFailed(QStringLiteral("cannot rename %1.part to %1").arg(target));
            return;
        }
    }
    const bool existing = m_preparingExisting;
    m_preparing.clear();
    m_preparingExisting = false;
    // The prepared copies of other sizes go (once the player has let go of them).
    const QStringList others = m_cache->index().preparedOf(m_cache->keptCopy()->fileName);
    for (const QString &other : others)
        if (other != name)
            m_cache->index().supersede(other);
    recordPrepared(PreparedRecord{name, QFileInfo(target).size(), m_cache->index().modifiedMs(name)});
    if (existing)
        qCInfo(lcCache).noquote() << "video cache: the copy prepared for the screen" << target
                                  << "is kept from before";
    else
        qCInfo(lcCache).noquote() << QStringLiteral("video cache: the copy prepared for the screen %1 was "
                                                    "made in %2 s (%3 bytes)")
                                         .arg(QDir::toNativeSeparators(target))
                                         .arg(double(m_lastPrepareMs) / 1000.0, 0, 'f', 1)
                                         .arg(prepared()->length);
    emit preparedReady(target);
}

void ScreenCopy::preparedFailed(const QString &why)
{
    const QString target = m_cache->index().pathOf(m_preparing);
    stopPreparing();
    if (!m_cache->keptCopy())
        return;
    // Not tried again for this copy: the same file makes the same failure.
    m_preparedFailedFor = m_cache->keptCopy()->fileName;
    qCWarning(lcCache).noquote() << QStringLiteral(
                                        "video cache: no copy is prepared for the screen (%1: %2); the "
                                        "kept copy is scaled at every frame")
                                        .arg(QDir::toNativeSeparators(target), why);
}
