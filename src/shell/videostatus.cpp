/*
 * Replaces the kept facts at each report and counts a copy when its non-empty path differs from
 * the previous report's.
 */
#include "shell/videostatus.h"

#include <QFileInfo>
#include <algorithm>

VideoStatus::VideoStatus(QObject *parent) : QObject(parent) {}

VideoStatus::~VideoStatus() = default;

void VideoStatus::report(const Facts &facts)
{
    if (!facts.copyPath.isEmpty() && facts.copyPath != m_facts.copyPath) {
        ++m_copiesSeen;
        m_copyBytesSeen += std::max<qint64>(0, QFileInfo(facts.copyPath).size());
    }
    m_facts = facts;
}
