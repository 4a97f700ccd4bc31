/*
 * Defines the logging categories once for the whole program; filter rules match the quoted names.
 */
#include "platform/diaglog.h"

// QtInfoMsg is the lowest level enabled by default: info and warnings pass, debug does not.
Q_LOGGING_CATEGORY(lcConfig, "queue-display.config", QtInfoMsg)
Q_LOGGING_CATEGORY(lcScreen, "queue-display.screen", QtInfoMsg)
Q_LOGGING_CATEGORY(lcNet, "queue-display.net", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSpeech, "queue-display.speech", QtInfoMsg)
Q_LOGGING_CATEGORY(lcVideo, "queue-display.video", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCache, "queue-display.cache", QtInfoMsg)
Q_LOGGING_CATEGORY(lcService, "queue-display.service", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStatus, "queue-display.status", QtInfoMsg)
