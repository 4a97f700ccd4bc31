#include "platform/diaglog.h"

Q_LOGGING_CATEGORY(lcDisplay, "queue-display")
