// The model's three server operations: the settings load, the queue load and the acknowledgement.
#include "controller/controller.h"
#include "controller/jsonreader.h"
#include "controller/jsontext.h"
#include "controller/wire.h"
#include "net/loadhealth.h"
#include "platform/diaglog.h"
#include "platform/preferences.h"
#include "platform/trace.h"

#include <QPointer>
#include <QTimer>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// Counts a load from its start to its end, whichever way it ends.
class InFlight
{
public:
    InFlight(Controller *model, int &counter) : m_model(model), m_counter(&counter) { ++*m_counter; }
    ~InFlight()
    {
        if (m_model)
            --*m_counter;
    }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;

private:
    QPointer<Controller> m_model;
    int *m_counter;
};

// The texts of a reply that the screen shows or the speech speaks, bounded before anything else
// reads or prints the reply: the branch name of every settings record; the token, the room and the
// message of every queue item. One diagnostic-log line for each reply that had to be cut.
void boundSettingsTexts(nlohmann::ordered_json &reply, size_t maxCharacters)
{
    if (!reply.is_array())
        return;
    jsonreader::TextCuts cuts;
    for (auto &record : reply)
        jsonreader::boundTexts(record, {"BranchName"}, maxCharacters, true, cuts);
    if (!cuts.empty())
        qCWarning(lcNet).noquote() << QStringLiteral("settings reply: texts cut to %1 characters: %2")
                                          .arg(maxCharacters)
                                          .arg(cuts.summary());
}

void boundQueueTexts(nlohmann::ordered_json &reply, size_t maxCharacters)
{
    if (!reply.is_array())
        return;
    jsonreader::TextCuts cuts;
    for (auto &entry : reply) {
        jsonreader::boundTexts(entry, {"queue_token", "cab_id"}, maxCharacters, true, cuts);
        // A message that is not a text stays what it is: the cycle reports such an entry.
        jsonreader::boundTexts(entry, {"msg"}, maxCharacters, false, cuts);
    }
    if (!cuts.empty())
        qCWarning(lcNet).noquote() << QStringLiteral("queue reply: texts cut to %1 characters: %2")
                                          .arg(maxCharacters)
                                          .arg(cuts.summary());
}

// The text of a numeric setting; a value that is missing or not a text fails the load.
const std::string &settingText(const SettingsRecord &record, const char *key, size_t shown)
{
    const nlohmann::ordered_json *found = jsonreader::find(record, key);
    if (!found || !found->is_string())
        throw wire::Failure(std::string("settings: \"") + key + "\" must be a text holding a number, not " +
                            (found ? jsontext::shortText(*found, shown) : std::string("missing")));
    return found->get_ref<const std::string &>();
}

qint64 wholeSetting(const SettingsRecord &record, const char *key, size_t shown)
{
    const std::string &text = settingText(record, key, shown);
    if (auto number = jsontext::parseWholeNumber(text))
        return *number;
    throw wire::Failure(std::string("settings: \"") + key + "\" is not a whole number: " +
                        jsontext::shortText(nlohmann::ordered_json(text), shown));
}

double realSetting(const SettingsRecord &record, const char *key, size_t shown)
{
    const std::string &text = settingText(record, key, shown);
    if (auto number = jsontext::parseReal(text))
        return *number;
    throw wire::Failure(std::string("settings: \"") + key +
                        "\" is not a number: " + jsontext::shortText(nlohmann::ordered_json(text), shown));
}

// Throws what takeSettingsReply would throw for this reply, changing nothing.
void checkSettingsReply(const nlohmann::ordered_json &reply, size_t shown)
{
    if (!reply.is_array())
        throw wire::Failure("settings: the reply is not a JSON array");
    for (const auto &element : reply)
        if (!element.is_object())
            throw wire::Failure("settings: an element of the reply is not an object: " +
                                jsontext::shortText(element, shown));
    if (reply.empty())
        throw wire::Failure("settings: the reply holds no settings record");
    const SettingsRecord &first = reply.front();
    (void)wholeSetting(first, "token_row", shown);
    (void)wholeSetting(first, "show_token", shown);
    for (const char *key : {"font_size", "speech_rate", "adv_volume"})
        (void)realSetting(first, key, shown);
}

void printFailure(const char *operation, const std::exception &error)
{
    trace::line(QString::fromLatin1(operation), error.what());
}

// Tells the load health how one load ended: the facts of its failure, or its success.
class LoadReport
{
public:
    LoadReport(LoadHealth *health, LoadHealth::Load load)
        : m_health(health), m_load(load), m_started(health ? health->now() : QDateTime())
    {
    }
    void setUrl(const QUrl &url) { m_url = url.toString().toStdString(); }
    wire::ReplyInfo *info() { return &m_info; }

    void succeeded()
    {
        if (m_health)
            m_health->succeeded(m_load);
    }

    void failed(const std::exception &error)
    {
        if (!m_health)
            return;
        wire::FailureFacts facts;
        const auto *failure = dynamic_cast<const wire::Failure *>(&error);
        if (failure && failure->facts()) {
            facts = *failure->facts();
        } else {
            // Found in the content of a whole reply: "settings: the reply is not a JSON array".
            std::string words = error.what();
            for (const char *prefix : {"settings: ", "queue: "})
                if (std::string_view(words).starts_with(prefix))
                    words.erase(0, std::strlen(prefix));
            if (m_info.arrived) {
                facts = wire::replyFailure(m_url, m_info.status, m_info.statusText, m_info.location,
                                           wire::FailureFacts::Kind::BadReply, std::move(words));
            } else {
                facts.kind = wire::FailureFacts::Kind::Other;
                facts.words = std::move(words);
            }
        }
        if (facts.url.empty())
            facts.url = m_url;
        m_health->failed(m_load, facts, m_started);
    }

private:
    QPointer<LoadHealth> m_health;
    LoadHealth::Load m_load;
    QDateTime m_started;
    std::string m_url;
    wire::ReplyInfo m_info;
};

} // namespace

QCoro::Task<nlohmann::ordered_json> Controller::postBranchRequest(QUrl url, wire::ReplyInfo *info)
{
    // The branch identifier, "1" unless the configuration names another.
    const wire::Fields fields{{QStringLiteral("branch_id"), m_link.options.branchId}};
    trace::line(u"body----", wire::fieldsText(fields));
    co_return co_await wire::post(m_link.http, std::move(url), fields, m_link.options.limits, info);
}

QCoro::Task<> Controller::getSettings()
{
    return loadSettings(false);
}

QCoro::Task<> Controller::refreshSettings()
{
    return loadSettings(!m_isLoading);
}

QCoro::Task<> Controller::loadSettings(bool quiet)
{
    QPointer<Controller> self(this);
    InFlight inFlight(this, m_settingsLoadsInFlight);
    LoadReport report(m_link.health, LoadHealth::Load::Settings);
    try {
        const QUrl url = wire::endpoint(m_link.options.serverBaseUrl, wire::settingsPath);
        report.setUrl(url);
        if (!quiet) {
            m_isLoading = true;
            notify();
        }
        nlohmann::ordered_json reply = co_await postBranchRequest(url, report.info());
        if (!self)
            co_return;
        boundSettingsTexts(reply, maxTextCharacters());
        trace::line(u"init map-----", jsontext::compactText(reply, maxTextCharacters()));
        // A refresh takes a reply whole or not at all: the screen shows its list meanwhile.
        if (quiet)
            checkSettingsReply(reply, maxTextCharacters());
        takeSettingsReply(std::move(reply));

        // The entry is never read back; a store that cannot be opened must not keep the display
        // in its loading state, so that failure is printed and the load goes on.
        if (std::shared_ptr<PreferenceStore> preferences = m_link.preferences) {
            bool opened = false;
            try {
                co_await preferences->open();
                opened = true;
            } catch (const std::exception &error) {
                printFailure("", error);
            }
            if (!self)
                co_return;
            if (opened)
                preferences->write(QStringLiteral("token_row"), QString::number(*m_tokenRow));
        }

        if (!quiet) {
            m_isLoading = false;
            trace::line(u"isloadun-----", false);
            notify();
        }
        trace::line(u"tilecount----", *m_tokenRow);
        report.succeeded();
    } catch (const std::exception &error) {
        if (self) {
            printFailure("", error);
            report.failed(error);
        }
    }
}

QCoro::Task<> Controller::getQueueList(qint64 cursor)
{
    QPointer<Controller> self(this);
    InFlight inFlight(this, m_queueLoadsInFlight);
    LoadReport report(m_link.health, LoadHealth::Load::Queue);
    try {
        trace::line(u"called------", cursor);
        const QUrl url = wire::endpoint(m_link.options.serverBaseUrl, wire::queuePath);
        report.setUrl(url);
        // A load from the top (cursor 0: the first load and the manual refresh) tells the listeners
        // before its request and once more at its end; listeners that count rely on four
        // notifications for it and on two for the cycle's reload (cursor above 0).
        if (cursor == 0)
            notify();
        nlohmann::ordered_json reply = co_await postBranchRequest(url, report.info());
        if (!self)
            co_return;

        boundQueueTexts(reply, maxTextCharacters());
        takeQueueReply(std::move(reply), cursor);
        report.succeeded();
    } catch (const std::exception &error) {
        if (self) {
            printFailure("", error);
            report.failed(error);
        }
    }
}

QCoro::Task<> Controller::updateList(QString ids)
{
    QPointer<Controller> self(this);
    LoadReport report(m_link.health, LoadHealth::Load::Acknowledgement);
    try {
        const QUrl url = wire::endpoint(m_link.options.serverBaseUrl, wire::acknowledgementPath);
        report.setUrl(url);
        trace::line(u"str----", ids);
        const wire::Fields fields{{QStringLiteral("arr"), ids}};
        trace::line(u"sssssbody----", wire::fieldsText(fields));
        const nlohmann::ordered_json reply =
            co_await wire::post(m_link.http, url, fields, m_link.options.limits, report.info());
        if (!self)
            co_return;
        trace::line(u"update list----", jsontext::compactText(reply, maxTextCharacters()));
        report.succeeded();
    } catch (const std::exception &error) {
        if (self) {
            printFailure("", error);
            report.failed(error);
        }
    }
}

void Controller::takeSettingsReply(nlohmann::ordered_json &&reply)
{
    m_settingsList.clear();
    if (!reply.is_array())
        throw wire::Failure("settings: the reply is not a JSON array");
    for (auto &element : reply) {
        if (!element.is_object())
            throw wire::Failure("settings: an element of the reply is not an object: " +
                                jsontext::shortText(element, maxTextCharacters()));
        m_settingsList.push_back(std::move(element));
    }
    if (m_settingsList.empty())
        throw wire::Failure("settings: the reply holds no settings record");

    const SettingsRecord &first = m_settingsList.front();
    const size_t shown = maxTextCharacters();
    m_tokenRow = wholeSetting(first, "token_row", shown);
    m_showToken = wholeSetting(first, "show_token", shown);
    m_fontSize = realSetting(first, "font_size", shown);
    m_speechRate = realSetting(first, "speech_rate", shown);
    m_advVolume = realSetting(first, "adv_volume", shown);
    // Two notifications with only the volume line between them, on purpose: a listener that counts
    // them relies on four for a settings load that succeeds (at its start, these two, at its end).
    // The subscribed panels are rebuilt once for notifications in a row, so the second costs nothing.
    notify();
    trace::line(u"fontxisee-----", m_advVolume);
    notify();
}

namespace {

// The entries of the lists before a queue load, let go once the load has ended and the panels have
// been made from the new lists: freeing the many small records of a long queue is work that the
// new list, its console line and its rows do not wait for.
class RetiredLists
{
public:
    RetiredLists(QObject *model, std::vector<QueueEntry> &queue,
                 std::vector<AnnouncementEntry> &announcements)
        : m_model(model), m_lists(std::make_shared<Lists>())
    {
        // The views go with the entries they point to.
        m_lists->announcements.swap(announcements);
        m_lists->queue.swap(queue);
    }
    RetiredLists(const RetiredLists &) = delete;
    RetiredLists &operator=(const RetiredLists &) = delete;
    ~RetiredLists()
    {
        if (m_lists->queue.empty() && m_lists->announcements.empty())
            return;
        // Queued behind the rebuild of the panels that the load's notifications have asked for.
        QTimer::singleShot(0, m_model, [lists = std::move(m_lists)] { (void)lists; });
    }

private:
    struct Lists
    {
        std::vector<QueueEntry> queue;
        std::vector<AnnouncementEntry> announcements;
    };
    QObject *m_model;
    std::shared_ptr<Lists> m_lists;
};

} // namespace

void Controller::takeQueueReply(nlohmann::ordered_json &&reply, qint64 cursor)
{
    // The announcement entries are views of the queue entries: both lists are refilled together.
    // The lists are emptied here; their old entries are freed after this load (see RetiredLists).
    const RetiredLists retired(this, m_queueList, m_announcementList);
    if (!reply.is_array())
        throw wire::Failure("queue: the reply is not a JSON array");
    auto &elements = reply.get_ref<nlohmann::ordered_json::array_t &>();
    // Room for every entry up front, so that the queue list never moves an entry that a view
    // already points to.
    m_queueList.reserve(elements.size());
    m_announcementList.reserve(2 * elements.size());
    for (auto &element : elements) {
        if (!element.is_object())
            throw wire::Failure("queue: an element of the reply is not an object: " +
                                jsontext::shortText(element, maxTextCharacters()));
        const QueueEntry &entry = m_queueList.emplace_back(std::move(element));
        m_announcementList.emplace_back(entry, "0");
        m_announcementList.emplace_back(entry, "1");
    }
    notify();
    // The text of a long list is written straight into the line (a record is about 170 bytes).
    trace::lineWith(u"quelist map11-----", qsizetype(m_announcementList.size()) * 192 + 2,
                    [this](QByteArray &bytes) {
                        jsontext::appendCompactJson(bytes, m_announcementList, maxTextCharacters());
                    });
    m_highlightFlags = QList<bool>(qsizetype(m_announcementList.size()), false);
    m_isListLoaded = true;
    notify();
    // The second notification at the end of a load from the top (see getQueueList), on purpose.
    if (cursor == 0)
        notify();
}
