#include "platform/taskstarter.h"

#include "platform/trace.h"

#include <exception>

namespace {

QCoro::Task<> reportEscapes(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        trace::line(u"Unhandled error: ", error.what());
    } catch (...) {
        trace::line(u"Unhandled error: ", "unknown exception");
    }
}

} // namespace

void startTask(QCoro::Task<> &&task)
{
    // The wrapper is eager and keeps running when its Task object is dropped here.
    reportEscapes(std::move(task));
}
