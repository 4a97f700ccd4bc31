/*
 * Copies the settings of one DisplayConfig into the option structs of the interface's parts, value
 * by value and without checking or clamping them here.
 */
#include "shell/displayoptions.h"

DisplayOptions DisplayOptions::from(const DisplayConfig &config)
{
    DisplayOptions options;
    options.window = {config.screen, config.fullScreen};
    options.statusLine.afterSeconds = config.statusAfterSeconds;
    options.video = {config.serverBaseUrl, config.videoOutput, MediaCacheOptions::fromConfig(config)};
    options.status = {config.serverBaseUrl, config.openHours};
    options.speech.maxSeconds = config.maxSpeechSeconds;
    options.announcements.cycle = {config.skipQuietEntries, config.staleCallsAfterSeconds};
    options.announcements.voice = {config.speechVolume, config.callChime};
    options.announcements.welcomeText = config.welcomeText;
    // The configuration holds a plain number of minutes; from here on the duration type carries
    // the unit, so 5 becomes minutes(5).
    options.announcements.settingsRefresh = std::chrono::minutes(config.settingsRefreshMinutes);
    options.staleMark.afterSeconds = config.staleAfterSeconds;
    return options;
}
