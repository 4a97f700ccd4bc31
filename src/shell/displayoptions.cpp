#include "shell/displayoptions.h"

DisplayOptions DisplayOptions::from(const DisplayConfig &config)
{
    DisplayOptions options;
    options.window = {config.screen, config.fullScreen};
    options.statusLine.afterSeconds = config.statusAfterSeconds;
    options.video = {config.serverBaseUrl, config.videoOutput, MediaCacheOptions::fromConfig(config)};
    options.status = {config.serverBaseUrl, config.openHours};
    options.speech.maxSeconds = config.maxSpeechSeconds;
    return options;
}
