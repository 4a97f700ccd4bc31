/*
 * Renders the display's state as text in two forms: statusJson() builds one JSON object and
 * metricsText() writes metric families with their samples. Both work from the same pair of
 * arguments, a StatusSnapshot taken earlier and the StatusServerFacts known when the answer is
 * made, and change neither. They differ in how they show a missing value: the JSON has null, while
 * the metrics, which can hold just numbers, use 0 or leave the family out. residentMemoryBytes()
 * stands apart from them and measures the running process; its -1 for "cannot be read" is the
 * value both renderers test for in residentBytes.
 */
#include "status/statussnapshot.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <algorithm>
#include <cmath>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: psapi.h needs its types.
#include <psapi.h>
#elif defined(Q_OS_UNIX)
#include <unistd.h>
#endif

qint64 residentMemoryBytes()
{
#ifdef Q_OS_WIN
    // Zeroed first, so no field holds leftover stack data if the call fails.
    PROCESS_MEMORY_COUNTERS counters{};
    // The size argument tells the system how large a structure it may fill. WorkingSetSize is
    // already in bytes, so no page size comes into it, unlike on Linux.
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return qint64(counters.WorkingSetSize);
    return -1;
#elif defined(Q_OS_LINUX)
    // The second field of statm: resident pages.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    // Files under /proc report a length of 0, so the text is read to its end, not by its size. A
    // text "5000 1200 300 ..." splits into "5000" at index 0 and "1200" at index 1.
    const QList<QByteArray> fields = statm.readAll().split(' ');
    bool ok = false;
    // With fewer than two fields toLongLong() is not called and ok stays false, so a short text
    // and an unreadable number both end in -1 and not in a false 0.
    const qint64 pages = fields.size() > 1 ? fields[1].toLongLong(&ok) : 0;
    // statm counts in pages, and the page size differs between systems, so it is asked for here.
    // 1200 pages of 4096 bytes give 4915200.
    return ok ? pages * qint64(sysconf(_SC_PAGESIZE)) : -1;
#else
    return -1;
#endif
}

namespace {

// An address as it may be shown: without a user name or password in it.
QString shownAddress(const QString &address)
{
    // An empty address stays empty, so that textOrNull() around the call can turn it into null.
    if (address.isEmpty())
        return address;
    const QUrl url(address);
    return url.isValid() ? url.toString(QUrl::RemoveUserInfo) : address;
}

// Qt writes no offset for a plain local time. Converting the time to its own offset leaves the
// clock reading as it is and makes toString() add the offset: 14:30 in a zone two hours ahead of
// UTC ends in "T14:30:00.000+02:00". An invalid time becomes null.
QJsonValue timeValue(const QDateTime &time)
{
    // With the offset from UTC written out ("+02:00", "Z"), local time or not.
    return time.isValid() ? QJsonValue(time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs))
                          : QJsonValue(QJsonValue::Null);
}

// Null and empty strings both become JSON null, so a reader has one case to test for "nothing
// there".
QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// A default QRect gives 0 for all four values.
QJsonObject rectObject(const QRect &rect)
{
    return QJsonObject{{QStringLiteral("x"), rect.x()},
                       {QStringLiteral("y"), rect.y()},
                       {QStringLiteral("width"), rect.width()},
                       {QStringLiteral("height"), rect.height()}};
}

// Converted to double before the division, so the milliseconds survive: 1500 gives 1.5, not 1.
double seconds(qint64 ms)
{
    return double(ms) / 1000.0;
}

} // namespace

// The sections are built first and put into the root at the end. QJsonObject keeps its keys
// sorted, so the order of insertion here has no effect on the order in the text.
QByteArray statusJson(const StatusSnapshot &s, const StatusServerFacts &server)
{
    QJsonObject loads;
    for (const StatusSnapshot::Load &load : s.loads) {
        QJsonObject o;
        o[QStringLiteral("lastSuccess")] = timeValue(load.lastSuccess);
        o[QStringLiteral("lastFailure")] = timeValue(load.lastFailure);
        // Derived from the same time as failingSince below, so the flag and the time cannot
        // contradict each other.
        o[QStringLiteral("failing")] = load.failingSince.isValid();
        o[QStringLiteral("failingSince")] = timeValue(load.failingSince);
        o[QStringLiteral("lastFailureWords")] = textOrNull(load.lastFailureWords);
        o[QStringLiteral("lastFailureKind")] = textOrNull(load.lastFailureKind);
        o[QStringLiteral("lastFailureAddress")] = textOrNull(shownAddress(load.lastFailureUrl));
        // 0 means that no reply came and is shown as null; 503 is shown as 503. The cast is needed
        // because QJsonValue has no constructor for long, and the choice among its number types
        // would be ambiguous.
        o[QStringLiteral("lastFailureHttpStatus")] = load.lastFailureStatus > 0
                                                         ? QJsonValue(qint64(load.lastFailureStatus))
                                                         : QJsonValue(QJsonValue::Null);
        o[QStringLiteral("successes")] = load.successes;
        o[QStringLiteral("failures")] = load.failures;
        o[QStringLiteral("failuresInRow")] = load.failuresInRow;
        // Keyed by name, so the names must differ: a second load with the same name would replace
        // the first.
        loads[load.name] = o;
    }

    // settingsLoaded needs both conditions, so it is false before there is a model as well as
    // while the settings load. The settings_loaded metric uses the same test, and the two should
    // change together.
    QJsonObject queue{
        {QStringLiteral("settingsLoaded"), s.hasModel && !s.loading},
        {QStringLiteral("listLoaded"), s.listLoaded},
        {QStringLiteral("items"), s.queueItems},
        {QStringLiteral("entries"), s.announcementEntries},
        {QStringLiteral("cyclePosition"), s.cyclePosition},
        {QStringLiteral("ticks"), s.ticks},
        {QStringLiteral("ticksDropped"), s.ticksDropped},
        {QStringLiteral("lastTick"), timeValue(s.lastTick)},
        {QStringLiteral("lastTickLatenessSeconds"), s.lastTickLatenessSeconds},
        {QStringLiteral("maxTickLatenessSeconds"), s.maxTickLatenessSeconds},
        {QStringLiteral("lastPassSeconds"), s.lastPassSeconds},
        {QStringLiteral("expectedPassSeconds"), s.expectedPassSeconds},
    };

    // The language tag becomes the key and the voice name the value; with no voices this is an
    // empty object, not null.
    QJsonObject voices;
    for (const auto &[tag, name] : s.voices)
        voices[tag] = name;
    // An empty speechUnavailable alone does not mean that speech works, since it is also empty by
    // default when there is no speech at all. That is why available and audioOutput both ask for
    // hasSpeech too.
    QJsonObject speech{
        {QStringLiteral("engine"), textOrNull(s.speechEngine)},
        {QStringLiteral("available"), s.hasSpeech && s.speechUnavailable.isEmpty()},
        {QStringLiteral("unavailableReason"), textOrNull(s.speechUnavailable)},
        {QStringLiteral("audioOutput"), s.hasSpeech && s.speechAudioOutput},
        {QStringLiteral("voices"), voices},
        {QStringLiteral("utterances"), QJsonObject{{QStringLiteral("spoken"), s.utterancesSpoken},
                                                   {QStringLiteral("silent"), s.utterancesSilent},
                                                   {QStringLiteral("cut"), s.utterancesCut},
                                                   {QStringLiteral("gaveWay"), s.utterancesGaveWay},
                                                   {QStringLiteral("dropped"), s.utterancesDropped},
                                                   {QStringLiteral("failed"), s.utterancesFailed},
                                                   {QStringLiteral("waiting"), s.utterancesWaiting}}},
    };

    // The path decides whether there is a copy. Without one the whole value is null, and the -1
    // that videoCopyBytes starts with does not reach the reader as a length.
    QJsonValue copy(QJsonValue::Null);
    if (!s.videoCopyPath.isEmpty())
        copy = QJsonObject{{QStringLiteral("path"), s.videoCopyPath},
                           {QStringLiteral("bytes"), s.videoCopyBytes},
                           {QStringLiteral("etag"), textOrNull(s.videoCopyEtag)},
                           {QStringLiteral("lastModified"), textOrNull(s.videoCopyLastModified)}};
    // source is the kind of source and sourceAddress its location, which goes through
    // shownAddress() before it is written.
    QJsonObject video{
        {QStringLiteral("output"), textOrNull(s.videoOutput)},
        {QStringLiteral("state"), textOrNull(s.videoPhase)},
        {QStringLiteral("source"), textOrNull(s.videoSource)},
        {QStringLiteral("sourceAddress"), textOrNull(shownAddress(s.videoSourceAddress))},
        {QStringLiteral("restarts"), s.videoRestarts},
        {QStringLiteral("copy"), copy},
        {QStringLiteral("copiesTaken"), s.videoCopies},
    };

    // openHours is null when none are configured, which here means always open and not unknown.
    QJsonObject sleep{
        {QStringLiteral("asleep"), s.asleep},
        {QStringLiteral("openHours"), textOrNull(s.openHours)},
        {QStringLiteral("nextChange"), timeValue(s.nextSleepChange)},
    };

    // Without a window this stays an empty object, so that the defaults of the snapshot, such as a
    // pixel ratio of 1.0, are not taken for measured values.
    QJsonObject screen;
    if (s.hasWindow) {
        screen[QStringLiteral("window")] = rectObject(s.windowGeometry);
        screen[QStringLiteral("devicePixelRatio")] = s.devicePixelRatio;
        screen[QStringLiteral("visible")] = s.windowVisible;
        screen[QStringLiteral("fullScreen")] = s.fullScreen;
        screen[QStringLiteral("name")] = textOrNull(s.screenName);
        screen[QStringLiteral("geometry")] = rectObject(s.screenGeometry);
    }

    // The age of the snapshot is added to its uptime, so the figure keeps rising even when no new
    // snapshot arrives: 60000 ms up plus 2500 ms of age gives 62.5. The other facts taken from the
    // snapshot are as old as ageSeconds says.
    QJsonObject root{
        {QStringLiteral("version"), s.version},
        {QStringLiteral("git"), textOrNull(s.gitDescription)},
        {QStringLiteral("startedAt"), timeValue(s.startedAt)},
        // On the monotonic clock: the snapshot's time up and the time since it was taken.
        {QStringLiteral("uptimeSeconds"), s.startedAt.isValid() && s.uptimeMs >= 0
                                              ? QJsonValue(seconds(s.uptimeMs + server.snapshotAgeMs))
                                              : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("server"), shownAddress(s.server)},
        {QStringLiteral("loads"), loads},
        {QStringLiteral("queue"), queue},
        {QStringLiteral("speech"), speech},
        {QStringLiteral("video"), video},
        {QStringLiteral("sleep"), sleep},
        {QStringLiteral("screen"), screen},
        {QStringLiteral("bytesDownloaded"), s.bytesDownloaded},
        {QStringLiteral("videoBytesDownloaded"), s.videoBytesDownloaded},
        {QStringLiteral("residentMemoryBytes"),
         server.residentBytes >= 0 ? QJsonValue(server.residentBytes) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("snapshot"),
         QJsonObject{{QStringLiteral("takenAt"), timeValue(s.takenAt)},
                     {QStringLiteral("ageSeconds"), seconds(server.snapshotAgeMs)}}},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

namespace {

// Writes metric families in the text exposition format: a # HELP and a # TYPE line once for each
// family, then its samples.
class MetricsWriter
{
public:
    // Must be called before the samples it heads, as it sets the name they are written under. The
    // help text is written as it stands, so it must contain no line feed or backslash.
    void family(const char *name, const char *type, const char *help)
    {
        // "ticks_total" becomes "queue_display_ticks_total"; callers pass the name without the
        // prefix.
        m_name = QByteArray("queue_display_") + name;
        m_out += "# HELP " + m_name + ' ' + help + '\n';
        m_out += "# TYPE " + m_name + ' ' + type + '\n';
    }
    // One sample of the current family; labels as name/value pairs.
    void sample(double value, std::initializer_list<std::pair<const char *, QString>> labels = {})
    {
        // A finished line reads: queue_display_loads_total{load="queue",outcome="success"} 42.
        // Without labels the braces are left out too.
        m_out += m_name;
        if (labels.size() > 0) {
            m_out += '{';
            bool first = true;
            for (const auto &[label, text] : labels) {
                if (!first)
                    m_out += ',';
                first = false;
                m_out += QByteArray(label) + "=\"" + escaped(text) + '"';
            }
            m_out += '}';
        }
        m_out += ' ' + number(value) + '\n';
    }
    // Moves the text out without copying it, so this is the last call on a writer.
    QByteArray take() { return std::move(m_out); }

    // A label value: backslash, double quote and line feed escaped.
    static QByteArray escaped(const QString &text)
    {
        // Works on the UTF-8 bytes. The bytes of a multi-byte character are all above the ASCII
        // range, so none of them can be mistaken for one of the three escaped characters. A single
        // pass also keeps the added backslashes from being escaped again.
        QByteArray out;
        for (const char c : text.toUtf8()) {
            if (c == '\\')
                out += "\\\\";
            else if (c == '"')
                out += "\\\"";
            else if (c == '\n')
                out += "\\n";
            else
                out += c;
        }
        return out;
    }

    static QByteArray number(double value)
    {
        if (value == double(qint64(value)) && std::abs(value) < 1e15)
            return QByteArray::number(qint64(value));
        // Fifteen significant digits keep the milliseconds of an epoch time: 1700000000.125 is
        // written in full, where the default of six digits would give 1.7e+09.
        return QByteArray::number(value, 'g', 15);
    }

private:
    // The full name of the current family, kept from one family() call to the next and repeated on
    // each sample line.
    QByteArray m_name;
    QByteArray m_out;
};

// A sample has to be a number, so an invalid time becomes 0 here, where timeValue() gives null.
// Milliseconds stay as the fraction: 1700000000125 ms gives 1700000000.125.
double timestamp(const QDateTime &time)
{
    return time.isValid() ? double(time.toMSecsSinceEpoch()) / 1000.0 : 0.0;
}

} // namespace

// The samples of a family have to follow its header as one group. That is why the loads are walked
// again for each family below and not once for all of them. Metric and label names are what
// queries refer to, so renaming one breaks them and starts a new series.
QByteArray metricsText(const StatusSnapshot &s, const StatusServerFacts &server)
{
    MetricsWriter m;
    m.family("build_info", "gauge", "The display's version and git description; always 1.");
    // The value is a constant 1 because the facts here are text, which can be carried just in
    // labels.
    m.sample(1, {{"version", s.version}, {"git", s.gitDescription}});
    m.family("start_time_seconds", "gauge", "When the display started, in seconds since the Unix epoch.");
    m.sample(timestamp(s.startedAt));

    m.family("loads_total", "counter", "Loads from the clinic server that have ended, by load and outcome.");
    // Zero counts are written too, so both outcomes of a load have a series before the first one
    // happens.
    for (const StatusSnapshot::Load &load : s.loads) {
        m.sample(double(load.successes), {{"load", load.name}, {"outcome", QStringLiteral("success")}});
        m.sample(double(load.failures), {{"load", load.name}, {"outcome", QStringLiteral("failure")}});
    }
    m.family("load_failures_total", "counter",
             "Failed loads from the clinic server, by load and kind of failure.");
    // kind serves both as the index into failuresByKind and as the enum value given to kindName(),
    // so the Kind values must run from 0 to kKinds - 1 without gaps.
    for (const StatusSnapshot::Load &load : s.loads)
        for (int kind = 0; kind < wire::FailureFacts::kKinds; ++kind)
            m.sample(double(load.failuresByKind[size_t(kind)]),
                     {{"load", load.name},
                      {"kind", QString::fromLatin1(wire::kindName(wire::FailureFacts::Kind(kind)))}});
    m.family("load_last_success_timestamp_seconds", "gauge",
             "When a load of this kind last succeeded, in seconds since the Unix epoch; 0 before the first.");
    for (const StatusSnapshot::Load &load : s.loads)
        m.sample(timestamp(load.lastSuccess), {{"load", load.name}});
    m.family("load_last_failure_timestamp_seconds", "gauge",
             "When a load of this kind last failed, in seconds since the Unix epoch; 0 when none has.");
    for (const StatusSnapshot::Load &load : s.loads)
        m.sample(timestamp(load.lastFailure), {{"load", load.name}});
    m.family("load_failing", "gauge", "1 while the last load of this kind failed, else 0.");
    // Reads failingSince as the JSON does, so both outputs agree on whether a load is failing.
    for (const StatusSnapshot::Load &load : s.loads)
        m.sample(load.failingSince.isValid() ? 1 : 0, {{"load", load.name}});

    m.family("settings_loaded", "gauge",
             "1 once the settings have loaded (the screen left its loading state).");
    m.sample(s.hasModel && !s.loading ? 1 : 0);
    m.family("queue_items", "gauge", "Items in the queue list the display shows.");
    m.sample(double(s.queueItems));
    m.family("cycle_position", "gauge", "The announcement entry the next tick passes.");
    m.sample(double(s.cyclePosition));
    m.family("cycle_last_pass_seconds", "gauge",
             "How long the last pass over the queue took, from one reload of the cycle to the next; 0 "
             "before the first.");
    m.sample(s.lastPassSeconds);
    m.family("cycle_expected_pass_seconds", "gauge",
             "How long the current pass over the queue is expected to take at the timer's period: the "
             "longest a healthy display goes between two of the cycle's queue loads.");
    m.sample(s.expectedPassSeconds);
    m.family("ticks_total", "counter", "Ticks of the announcement timer delivered.");
    m.sample(double(s.ticks));
    m.family("ticks_dropped_total", "counter",
             "Ticks of the announcement timer dropped because the UI thread was busy when they fell due.");
    m.sample(double(s.ticksDropped));
    m.family("tick_lateness_max_seconds", "gauge",
             "The latest a tick of the announcement timer has been delivered.");
    m.sample(s.maxTickLatenessSeconds);

    m.family("utterances_total", "counter",
             "Speech requests by what became of them: spoken, silent (played while no audio output "
             "took it), gave_way (a long message that gave way), dropped (a full line), failed.");
    // The five outcomes share one family and differ by label, so they can be summed or compared.
    // utterancesWaiting is not among them: it is a number that falls again, which a counter must
    // not do.
    m.sample(double(s.utterancesSpoken), {{"outcome", QStringLiteral("spoken")}});
    m.sample(double(s.utterancesSilent), {{"outcome", QStringLiteral("silent")}});
    m.sample(double(s.utterancesGaveWay), {{"outcome", QStringLiteral("gave_way")}});
    m.sample(double(s.utterancesDropped), {{"outcome", QStringLiteral("dropped")}});
    m.sample(double(s.utterancesFailed), {{"outcome", QStringLiteral("failed")}});
    m.family("speech_audio_output", "gauge",
             "1 while the speech has an audio output (the last utterance reached one), else 0.");
    m.sample(s.hasSpeech && s.speechAudioOutput ? 1 : 0);
    // Being cut says how an utterance was spoken, not what became of the request, so it has its
    // own family and is no further outcome above.
    m.family("utterances_cut_total", "counter", "Utterances spoken cut short to the time limit.");
    m.sample(double(s.utterancesCut));

    m.family("video_restarts_total", "counter",
             "Times the advertisement video was started again after a failure.");
    m.sample(double(s.videoRestarts));
    m.family("video_playing", "gauge", "1 while the advertisement video plays, else 0.");
    // Compares with the exact word, so any other phase, the empty one included, gives 0. If the
    // spelling of the phase changes, this has to change with it, or the gauge stays at 0.
    m.sample(s.videoPhase == QLatin1String("playing") ? 1 : 0);
    m.family("video_info", "gauge", "The video's output, state and source (copy or stream); always 1.");
    // A change of state changes the labels and so begins a new series; the value itself carries
    // nothing. For a plain number to watch there is video_playing.
    m.sample(1, {{"output", s.videoOutput}, {"state", s.videoPhase}, {"source", s.videoSource}});
    m.family("video_copy_bytes", "gauge", "The length of the kept copy of the video; 0 when there is none.");
    // videoCopyBytes is -1 until a copy is known, and max() lifts that to 0. The type is spelled
    // out because the literal 0 is an int and the two arguments would not deduce to one type.
    m.sample(double(std::max<qint64>(0, s.videoCopyBytes)));

    m.family("downloaded_bytes_total", "counter",
             "Bytes received: the clinic server's replies to the posts as they came on the wire "
             "(what=\"replies\"), what the video cache's checks and downloads received (what=\"video\"), "
             "and the length of each new copy of the video taken up (what=\"video_copies\").");
    m.sample(double(s.bytesDownloaded), {{"what", QStringLiteral("replies")}});
    m.sample(double(s.videoBytesDownloaded), {{"what", QStringLiteral("video")}});
    m.sample(double(s.videoCopyBytesSeen), {{"what", QStringLiteral("video_copies")}});

    m.family("asleep", "gauge", "1 outside the opening hours (the screen off, no speech, no video), else 0.");
    m.sample(s.asleep ? 1 : 0);
    m.family("window_width_pixels", "gauge", "The window's width in logical pixels.");
    // Without a window the default rectangle gives 0 for the width and height, so these two
    // families are still written, whereas the JSON leaves its screen object empty.
    m.sample(s.windowGeometry.width());
    m.family("window_height_pixels", "gauge", "The window's height in logical pixels.");
    m.sample(s.windowGeometry.height());
    // The header is inside the condition as well: an unknown size leaves the whole family out,
    // since a 0 would look like a measurement.
    if (server.residentBytes >= 0) {
        m.family("resident_memory_bytes", "gauge", "The display's resident memory.");
        m.sample(double(server.residentBytes));
    }

    m.family("status_snapshot_age_seconds", "gauge",
             "How old the facts served are; it grows while the UI thread does not answer.");
    // The values from here on come from the endpoint itself, not from the snapshot, so they are
    // current even when the snapshot is old.
    m.sample(seconds(server.snapshotAgeMs));
    m.family("status_requests_total", "counter",
             "Requests the status endpoint has answered, by HTTP status.");
    // The map gives the codes in ascending order, 200 before 404. A status without an entry has no
    // sample, and an empty map leaves just the two header lines.
    for (const auto &[code, count] : server.answers)
        m.sample(double(count), {{"code", QString::number(code)}});
    m.family("status_connections_refused_total", "counter",
             "Connections the status endpoint closed at once or cut off by its limits.");
    m.sample(double(server.connectionsRefused));
    return m.take();
}
