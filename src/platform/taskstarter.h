#pragma once

#include <QCoroTask>

// Starts an asynchronous operation without waiting for it. An exception that escapes the task is
// reported as one console line "Unhandled error: <what>" instead of being lost.
void startTask(QCoro::Task<> &&task);
