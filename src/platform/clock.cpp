/*
 * Reads the system clock afresh on each call, caching nothing; jumped() is never emitted here.
 */
#include "platform/clock.h"

Clock::Clock(QObject *parent) : QObject(parent) {}

Clock::~Clock() = default;

QDateTime Clock::now() const
{
    return QDateTime::currentDateTime();
}
