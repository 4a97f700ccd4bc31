#include "controller/controller.h"

#include "platform/trace.h"

#include <stdexcept>
#include <string>

Controller::Controller(ServerLink link, QObject *parent) : QObject(parent), m_link(std::move(link)) {}

Controller::~Controller() = default;

void Controller::setColor(qint64 index, bool flag)
{
    if (index < 0 || index >= m_highlightFlags.size())
        throw std::out_of_range("setColor: index " + std::to_string(index) + " is outside the " +
                                std::to_string(m_highlightFlags.size()) + " highlight flags");
    m_highlightFlags[index] = flag;
    trace::line(u"selectdhh-----", m_highlightFlags[index]);
    notify();
}

AnnouncementEntry Controller::announcementFrom(const QueueEntry &entry, const char *isSpeak)
{
    AnnouncementEntry announcement = AnnouncementEntry::object();
    announcement.get_ref<AnnouncementEntry::object_t &>().reserve(6);
    for (const char *key : {"queue_token", "cab_id", "queue_id", "msg", "voice_status"}) {
        auto found = entry.find(key);
        announcement[key] = found != entry.end() ? *found : nlohmann::ordered_json();
    }
    announcement["isSpeak"] = isSpeak;
    return announcement;
}

void Controller::setFieldsForTest(std::optional<qint64> tokenRow, std::optional<qint64> showToken,
                                  double fontSize, bool isLoading)
{
    m_tokenRow = tokenRow;
    m_showToken = showToken;
    m_fontSize = fontSize;
    m_isLoading = isLoading;
}

void Controller::setQueueForTest(std::vector<QueueEntry> queue, bool listLoaded)
{
    m_queueList = std::move(queue);
    m_announcementList.clear();
    for (const QueueEntry &entry : m_queueList) {
        m_announcementList.push_back(announcementFrom(entry, "0"));
        m_announcementList.push_back(announcementFrom(entry, "1"));
    }
    m_highlightFlags = QList<bool>(qsizetype(m_announcementList.size()), false);
    m_isListLoaded = listLoaded;
}
