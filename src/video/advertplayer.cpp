/*
 * Reads the flags off one state value and sends each state change through a single setter that
 * filters repeats.
 */
#include "video/advertplayer.h"

#include <algorithm>
#include <cmath>

bool AdvertPlayer::isReady(State state)
{
    return state == State::Opened || isPlaying(state);
}

bool AdvertPlayer::isPlaying(State state)
{
    return state == State::Starting || state == State::Playing || state == State::Buffering;
}

bool AdvertPlayer::surfaceReady(State state)
{
    return state == State::Playing || state == State::Buffering;
}

double AdvertPlayer::clampedVolume(double volume)
{
    // Without this check NaN would pass through std::clamp unchanged.
    if (std::isnan(volume))
        return 0.0;
    return std::clamp(volume, 0.0, 1.0);
}

void AdvertPlayer::setState(State state, const QString &why)
{
    // Released is final: later changes are dropped.
    if (m_state == State::Released)
        return;
    const bool failed = state == State::NotOpened || state == State::Broken;
    // A repeated failure is signalled again only when its reason differs.
    if (state == m_state && (!failed || why == m_errorText))
        return;
    m_state = state;
    m_errorText = failed ? why : QString();
    emit stateChanged(state);
}
