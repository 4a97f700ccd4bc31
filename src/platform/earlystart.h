#pragma once

#include "platform/outofmemory.h"

#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

// A piece of start-up work run once on a thread of its own, begun early so that it overlaps the
// toolkit's start instead of holding the UI thread. The first finish() from another thread waits
// for the work (if it is not done yet) and lets the thread go, its stack with it; else the end of
// the process does.
class EarlyStart
{
public:
    EarlyStart() = default;
    EarlyStart(const EarlyStart &) = delete;
    EarlyStart &operator=(const EarlyStart &) = delete;
    ~EarlyStart() { finish(); }

    // Once; later calls do nothing. Where no thread can be made, the work is done here and now.
    void start(std::function<void()> work)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_started)
                return;
            m_started = true;
            try {
                m_thread = std::thread(work);
                return;
            } catch (const std::system_error &error) {
                reportThreadNotMade("a piece of start-up work", error);
            }
        }
        work();
    }
    // Nothing when called from the work itself or when it was never started.
    void finish()
    {
        std::lock_guard lock(m_mutex);
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
            m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::thread m_thread;
    bool m_started = false;
};
