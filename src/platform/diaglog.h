#pragma once

#include <QLoggingCategory>

// The diagnostic log: Qt logging on standard error, separate from the console trace lines.
Q_DECLARE_LOGGING_CATEGORY(lcDisplay)
