#pragma once

#include "video/cache/cachedownload.h"
#include "video/cache/cacheindex.h"
#include "video/cache/checkschedule.h"
#include "video/cache/copyverifier.h"
#include "video/cache/folderclaim.h"
#include "video/cache/validators.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

struct DisplayConfig;

namespace http {
class HttpClient;
class Exchange;
} // namespace http

// How often and how much the advertisement cache fetches.
struct MediaCacheOptions
{
    // Time from the end of one check to the start of the next.
    std::chrono::milliseconds checkInterval{std::chrono::seconds(60)};
    // A larger video is not kept (it is streamed).
    qint64 maxBytes = qint64(2048) * 1024 * 1024;
    // A request that receives nothing for this long is given up; 0 waits for ever. Whole seconds.
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
    // A server that sends neither ETag nor Last-Modified is checked by the length alone (HEAD);
    // a changed length is downloaded no sooner than this after the last download.
    std::chrono::milliseconds unvalidatedRefetch{std::chrono::hours(1)};
    // A download that gains no bytes in this many attempts in a row is given up (its
    // partial file removed) and started afresh at a later check.
    int attemptsWithoutProgress = 3;
    // The time a finished download has to show that it plays (its first picture decoded).
    std::chrono::milliseconds verifyTimeout{std::chrono::seconds(30)};
    // A video that has changed at more checks than this in a row is checked less often: the
    // interval doubles at each further change, up to churnMaxInterval, until it stays the same.
    int churnChecks = 3;
    std::chrono::milliseconds churnMaxInterval{std::chrono::hours(1)};
    // How long after start() a kept copy without a still (kept by an earlier version) gets one made,
    // so that the player's own start has the machine to itself first.
    std::chrono::milliseconds missingStillDelay{std::chrono::seconds(10)};
    // A copy for the screen is made once the screen's size has stayed the same this long (a window
    // being resized goes through many sizes).
    std::chrono::milliseconds prepareDelay{std::chrono::seconds(2)};
    // A copy for the screen whose program was killed (most likely for memory) is tried again after
    // this long, twice at most for one kept copy.
    std::chrono::milliseconds prepareRetryDelay{std::chrono::minutes(1)};
    // Whether a copy is prepared for the screen at all (prepareVideo of the configuration).
    bool prepareForScreen = true;

    // videoCheckSeconds, videoCacheMaxMB and requestTimeoutSeconds of the configuration.
    static MediaCacheOptions fromConfig(const DisplayConfig &config);
};

// The advertisement kept on disk: one complete copy of the video at a remote address, with the
// validators the server sent for it (ETag, Last-Modified, length), in a folder of its own.
//
// start() takes up the copy a previous run left (copyPath() is then valid at once, without the
// server) and checks the server right away and then every checkInterval with a conditional GET,
// so an unchanged video costs no body. A new or changed video is downloaded to a partial file in
// the same folder (CacheDownload), resumed with a Range request when the connection drops (only
// with the rest of the same version), checked against the length the server gave, shown to play
// (CopyVerifier: its first picture decoded) and only then put in place; copyReady() tells the
// player. A partial, wrong-length or unplayable download is never offered and never replaces a good
// copy; one that does not play is logged once and not fetched again until the server's video
// changes (without validators: for unvalidatedRefetch). The folder's files and record are the
// CacheIndex's; what an answer means is decided by the rules of validators.h. This class is the
// policy: when to check, what to make of an answer, and which events are logged once.
//
// A superseded copy is removed as soon as the player has let go of it (setInUse()), so at rest the
// folder holds just the copy and advert.json. A copy changed on disk (another length, or written
// to since it was kept: seen at each check and each time a player asks for it) or one the player
// finds broken (reportBroken()) is offered no more, removed and fetched again, with one log line.
//
// One display owns the folder while it runs (FolderClaim); a second one started on the same folder
// keeps its copy in a neighbour of its own (<folder>-2), and says so once. folder() names the one
// in use.
//
// A video whose validators change at every check (two servers behind one name, each with ETags of
// its own) is checked less often after churnChecks changes in a row, up to once every
// churnMaxInterval, logged once; a check that finds it unchanged brings back checkInterval.
//
// A video that cannot be kept (larger than maxBytes, sent without a length, a folder that cannot
// be written, not enough room) gives one diagnostic-log line and no copy: playbackUrl() is the
// remote address (a kept copy of an older video is retired: copyRetired()). A failed check keeps
// the copy; the log says so once per outage and once when the server answers again.
//
// All on the thread that made it. Every request goes through the HTTP client handed in (libcurl:
// a connection of its own per request, never sent twice, redirects not followed, no proxy), with
// an inactivity timeout. The client must stay until this object is gone, or be a client whose end
// this object outlives quietly (its requests then end, and no new ones are made).
class MediaCache : public QObject
{
    Q_OBJECT
public:
    using Options = MediaCacheOptions;

    // QStandardPaths::CacheLocation: ~/.cache/queue-display/queue-display on Linux
    // ($XDG_CACHE_HOME when set), %LOCALAPPDATA%\queue-display\queue-display\cache on Windows.
    static QString defaultFolder();

    MediaCache(QUrl remote, QString folder, Options options, http::HttpClient *http,
               QObject *parent = nullptr);
    // Stops a download in progress and removes its partial file.
    ~MediaCache() override;

    // Takes up the kept copy, removes what an earlier run left half done, and starts checking.
    // Once only; a second call does nothing.
    void start();

    // The folder the copies are kept in: the one given, or, while another display owns that one,
    // a neighbour (known once start() has run).
    QString folder() const { return m_index.folder(); }

    // The complete copy now on offer; empty when there is none. The copy is looked at on disk each
    // time: one that has changed since it was kept is offered no more (it is removed and fetched
    // again from the event loop).
    QString copyPath() const;
    // The validators the server sent with the copy on offer (none when there is no copy).
    Validators copyValidators() const { return m_copy ? m_copy->validators : Validators{}; }
    // The still of the copy on offer (its first picture, a JPEG made when the copy was checked, beside
    // it and removed with it); empty when there is no copy or it has no still.
    QString stillPath() const;
    // The copy as a file URL, else the remote address.
    QUrl playbackUrl() const;
    // Whether the last check got an answer from the server (false before the first one).
    bool serverReachable() const { return m_reachable; }
    // Whether a new copy is being downloaded (or, once whole, checked).
    bool downloading() const { return m_download != nullptr; }
    // Whether the server is sending the body of a video now.
    bool receiving() const;

    // The file the player has open now (empty: none, or it streams). Superseded copies other than
    // this one are removed; on Windows an open file cannot be, so the player says when it has let
    // go. Without this call a superseded copy is removed as soon as the system allows.
    void setInUse(const QString &path);

    // The player found the copy at path broken (it fails to decode, or stands still while it should
    // play): it is offered no more (copyRetired()), removed once the player has let go of it, and
    // fetched again at once, with one log line. The same video found broken once more is not fetched
    // again until the server's video changes. A path that is not the copy on offer is ignored.
    void reportBroken(const QString &path, const QString &why);

    // The time from the end of the last check to the next one: checkInterval, or longer while the
    // server's video changes at every check.
    std::chrono::milliseconds checkInterval() const;

    // How a finished download is shown to play (for tests; the build's own by default).
    void setVerifierMaker(CopyVerifier::Maker maker) { m_makeVerifier = std::move(maker); }

    // For the copy prepared for the screen (ScreenCopy): the options, the folder's record and files,
    // the copy on offer as its record names it (not looked at on disk), and the record of its prepared
    // copy (written at once; a failure is logged).
    const Options &options() const { return m_options; }
    bool isStarted() const { return m_started; }
    CacheIndex &index() { return m_index; }
    const CacheIndex &index() const { return m_index; }
    const std::optional<KeptCopy> &keptCopy() const { return m_copy; }
    void recordPrepared(const std::optional<PreparedRecord> &prepared);
    CopyVerifier::Maker verifierMaker() const { return m_makeVerifier; }
    // Whether the server's video was the same at the last check (or no change has been seen): a
    // video that changed at the last check may change again before its copy has played a pass.
    bool videoHolds() const { return m_schedule.changesInARow() == 0; }

signals:
    // A complete new copy is in place at path (after start(): a first copy, or a changed video).
    void copyReady(const QString &path);
    // The server has a new video that cannot be kept: the copy is gone from the offer, and
    // playbackUrl() is the remote address again.
    void copyRetired();
    // A check has ended: answered says whether the server gave a usable answer.
    void checked(bool answered);
    // The server has begun (or resumed) sending a video to keep: it answers, and a copy is on its
    // way (checked() follows once the download has ended).
    void downloadStarted();
    // The server answered after a failed (or before any) check, or stopped answering.
    void serverReachableChanged(bool reachable);
    // start() has taken up the kept copy (if any) and begun checking.
    void started();

private:
    // A video the server offers that cannot be kept; its validators go with later checks, so an
    // unchanged refusal costs no body.
    struct Refused
    {
        RefusalKind kind;
        Validators validators;
    };
    // A video the server offers that does not play here (its download failed the check, or the copy
    // of it broke twice): not fetched again while the server offers it (its validators go with later
    // checks); without validators, not for unvalidatedRefetch after the refusal.
    struct Rejected
    {
        Validators validators;
        qint64 atMs = 0;
    };
    // What an answer turned out to be, decided at its headers.
    enum class Disposition { Pending, Unchanged, Body, Refused, Failed, HeadChanged };

    // UTC milliseconds since the epoch; a video's validators as one key.
    static qint64 nowMs();
    static QByteArray keyOf(const Validators &v);

    void scheduleCheck(std::chrono::milliseconds delay);
    void check();
    void send(validators::RequestKind kind);
    void onHeaders();
    void onFinished();
    void settle(const QString &errorText);
    void endCheck(bool answered, const QString &failure = {});
    void abortReply(Disposition disposition);

    bool beginBody(const Validators &offered);
    void takeBody();
    void onDownloadEnded();
    void verifyDownload();
    void onVerified(bool plays, const QString &why);
    void reject(const Validators &validators, const QString &why);
    // The copy on offer is no more: its record gone, the file superseded. Says what became of the
    // file, for the caller's log line; the caller tells copyRetired().
    QString dropCopy();
    void onCopyDamaged();
    void checkSoon();
    void noteAnswer(const Validators *offered);
    // The server's video when it is not kept (refused or rejected), else null.
    const Validators *notKept() const;
    void attemptEnded(bool answered, const QString &error);
    void commitDownload();
    void dropDownload();
    void retireCopy();
    // Makes the still of a kept copy that has none (the same check as a download's, on the copy).
    void makeMissingStill();
    void refuse(RefusalKind kind, const Validators &validators, const QString &detail);
    bool refusalStillHolds() const;

    QUrl m_remote;
    QString m_givenFolder;
    CacheIndex m_index;
    std::unique_ptr<FolderClaim> m_claim;
    Options m_options;
    QPointer<http::HttpClient> m_http;
    CopyVerifier::Maker m_makeVerifier = &CopyVerifier::make;
    QTimer m_timer;
    bool m_started = false;
    bool m_folderTaken = false; // the folder and all its neighbours are other displays'
    bool m_reachable = false;
    bool m_outageLogged = false;

    std::optional<KeptCopy> m_copy;
    mutable bool m_damageQueued = false; // copyPath() found the copy changed
    std::optional<Refused> m_refused;
    std::optional<RefusalKind> m_loggedRefusal;
    std::optional<Rejected> m_rejected;
    QByteArray m_loggedRejection;           // the video whose refusal for not playing was logged
    std::optional<Validators> m_brokenOnce; // the video whose copy the player found broken once
    std::unique_ptr<CacheDownload> m_download;
    std::unique_ptr<CopyVerifier> m_verifier;   // the check of the finished download
    std::unique_ptr<CopyVerifier> m_stillMaker; // the still of a copy kept without one
    QElapsedTimer m_verifyClock;
    QByteArray m_loggedDownloadFailure; // the video whose failed download was logged

    CheckSchedule m_schedule;

    std::unique_ptr<http::Exchange> m_reply; // the check in flight (a body goes to m_download)
    validators::RequestKind m_requestKind = validators::RequestKind::Plain;
    Disposition m_disposition = Disposition::Pending;
    QString m_failure;
    bool m_headChangeAllowed = false;
};
