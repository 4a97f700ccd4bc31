#pragma once

#include "controller/records.h"
#include "net/httpclient.h"
#include "platform/config.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace http {
class HttpClient;
}
class LoadHealth;
class PreferenceStore;
namespace wire {
struct ReplyInfo;
}

// What the model reads of the configuration: the server, the limits of a request, the longest
// text taken, the branch it asks for. Made from the configuration where the model is wired
// (ServerLink{config, ...}).
struct ModelOptions
{
    ModelOptions() : ModelOptions(DisplayConfig{}) {}
    ModelOptions(const DisplayConfig &config); // implicit: ServerLink{config, ...}

    QString serverBaseUrl;
    http::Limits limits;
    int maxTextCharacters = 1;
    // The branch identifier sent as "branch_id" in the settings and queue posts.
    QString branchId = QStringLiteral("1");
};

// What the model needs to reach the clinic server.
struct ServerLink
{
    ModelOptions options;
    http::HttpClient *http = nullptr;             // not owned; the posts go through it
    std::shared_ptr<PreferenceStore> preferences; // where "token_row" is written
    LoadHealth *health = nullptr;                 // not owned; told the end of every load (may be none)
};

// The one shared model of the display: branch settings, queue, announcement entries, highlight
// flags and two loading flags. Every change the screen has to show is followed by changed().
class Controller : public QObject
{
    Q_OBJECT
public:
    explicit Controller(ServerLink link, QObject *parent = nullptr);
    ~Controller() override;

    // Fields, in declaration order.
    bool isListLoaded() const { return m_isListLoaded; }
    const QList<bool> &highlightFlags() const { return m_highlightFlags; }
    double speechRate() const { return m_speechRate; }
    const std::vector<QueueEntry> &queueList() const { return m_queueList; }
    const std::vector<AnnouncementEntry> &announcementList() const { return m_announcementList; }
    const std::vector<SettingsRecord> &settingsList() const { return m_settingsList; }
    std::optional<qint64> tokenRow() const { return m_tokenRow; }
    std::optional<qint64> showToken() const { return m_showToken; }
    double advVolume() const { return m_advVolume; }
    double fontSize() const { return m_fontSize; }
    bool isLoading() const { return m_isLoading; }

    // Loads in flight, counted from their start to their end (success or failure).
    int settingsLoadsInFlight() const { return m_settingsLoadsInFlight; }
    int queueLoadsInFlight() const { return m_queueLoadsInFlight; }

    const ServerLink &link() const { return m_link; }
    // The longest text of a reply that the screen shows or the speech speaks (maxTextCharacters);
    // the trace lines of replies write no text longer than that.
    size_t maxTextCharacters() const { return size_t(std::max(1, m_link.options.maxTextCharacters)); }

    // Server operations. Each catches its own failures, prints them as one console line and
    // completes; none passes an error to its caller.
    QCoro::Task<> getSettings();
    // The settings loaded again while the display runs: the same request and lines, but the screen
    // stays as it is meanwhile (isLoading is not touched) and a reply that is not a whole valid
    // settings reply changes nothing. Before the first successful settings load, getSettings().
    QCoro::Task<> refreshSettings();
    QCoro::Task<> getQueueList(qint64 cursor);
    QCoro::Task<> updateList(QString ids);

    // The part of the settings load after its reply has been parsed: refills settingsList, takes
    // the five values from its first record, notifies and prints the video volume. Throws on a
    // malformed reply, leaving what was taken before the failure.
    void takeSettingsReply(nlohmann::ordered_json &&reply);
    // The part of the queue load after its reply has been parsed: refills the queue and the
    // announcement entries, puts fresh flags in place and notifies. Throws on a malformed reply.
    void takeQueueReply(nlohmann::ordered_json &&reply, qint64 cursor);

    // Stores flag at index of highlightFlags, prints "selectdhh-----<flag>" and notifies.
    // Throws std::out_of_range (nothing stored, printed or notified) for an index outside the flags.
    void setColor(qint64 index, bool flag);

    // Tells the listeners that the model has changed.
    void notify() { emit changed(); }

    // Direct field access for tools and tests that set the model up field by field.
    void setFieldsForTest(std::optional<qint64> tokenRow, std::optional<qint64> showToken, double fontSize,
                          bool isLoading);
    void setQueueForTest(std::vector<QueueEntry> queue, bool listLoaded = true);
    void setSettingsListForTest(std::vector<SettingsRecord> settings)
    {
        m_settingsList = std::move(settings);
    }
    void setHighlightFlagsForTest(QList<bool> flags) { m_highlightFlags = std::move(flags); }
    void setAdvVolumeForTest(double volume) { m_advVolume = volume; }
    void setSpeechRateForTest(double rate) { m_speechRate = rate; }

    // One of the two announcement entries of a queue item ("isSpeak" "0" or "1").
    static AnnouncementEntry announcementFrom(const QueueEntry &entry, const char *isSpeak)
    {
        return AnnouncementEntry(entry, isSpeak);
    }
    static AnnouncementEntry announcementFrom(QueueEntry &&entry, const char *isSpeak) = delete;

signals:
    void changed();

private:
    // Prints the fields of a post that carries the branch identifier and posts them to url.
    QCoro::Task<nlohmann::ordered_json> postBranchRequest(QUrl url, wire::ReplyInfo *info);
    QCoro::Task<> loadSettings(bool quiet);

    bool m_isListLoaded = false;
    QList<bool> m_highlightFlags;
    double m_speechRate = 0.4;
    std::vector<QueueEntry> m_queueList;
    std::vector<AnnouncementEntry> m_announcementList;
    std::vector<SettingsRecord> m_settingsList;
    std::optional<qint64> m_tokenRow;
    std::optional<qint64> m_showToken;
    double m_advVolume = 0.0;
    double m_fontSize = 0.0;
    bool m_isLoading = true;

    int m_settingsLoadsInFlight = 0;
    int m_queueLoadsInFlight = 0;
    ServerLink m_link;
};
