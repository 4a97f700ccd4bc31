/*
 * Changes highlight flags and puts model state in place directly: setQueueForTest sizes the flags
 * that setColor later checks its index against, and of these methods only setColor tells the
 * listeners.
 */
#include "controller/controller.h"

#include "controller/wire.h"
#include "platform/trace.h"

#include <stdexcept>
#include <string>

ModelOptions::ModelOptions(const DisplayConfig &config)
    : serverBaseUrl(config.serverBaseUrl), limits(wire::limitsOf(config)),
      maxTextCharacters(config.maxTextCharacters), branchId(config.branchId)
{
}

Controller::Controller(ServerLink link, QObject *parent) : QObject(parent), m_link(std::move(link)) {}

Controller::~Controller() = default;

void Controller::setColor(qint64 index, bool flag)
{
    // Checked before anything is stored, since QList's operator[] checks its index only by a debug
    // assertion.
    if (index < 0 || index >= m_highlightFlags.size())
        throw std::out_of_range("setColor: index " + std::to_string(index) + " is outside the " +
                                std::to_string(m_highlightFlags.size()) + " highlight flags");
    m_highlightFlags[index] = flag;
    trace::line(u"selectdhh-----", m_highlightFlags[index]);
    notify();
}

// Does not notify; a caller whose listeners must see the new values calls notify() afterwards.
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
    m_announcementList.clear();
    m_queueList = std::move(queue);
    m_announcementList.reserve(2 * m_queueList.size());
    // Runs over m_queueList because queue has been moved from. Item i gets entries 2i and 2i+1.
    for (const QueueEntry &entry : m_queueList) {
        m_announcementList.emplace_back(entry, "0");
        m_announcementList.emplace_back(entry, "1");
    }
    // One flag per announcement entry, not per queue item: 3 items give 6 flags, so setColor takes
    // 0 to 5. Earlier highlights are dropped.
    m_highlightFlags = QList<bool>(qsizetype(m_announcementList.size()), false);
    m_isListLoaded = listLoaded;
}
