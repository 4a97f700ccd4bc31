#include "video/advertplayer.h"

#include <algorithm>
#include <cmath>

double AdvertPlayer::clampedVolume(double volume)
{
    if (std::isnan(volume))
        return 0.0;
    return std::clamp(volume, 0.0, 1.0);
}
