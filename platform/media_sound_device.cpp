// The media player's sound device on the system's audio device layer.
// Placeholder until that layer exists: opening reports that it is missing.
#include "platform/media_player.h"

namespace {

int refuse_open(int32_t, int32_t, void (*)(uintptr_t)) { return -1; }
int refuse_write(const int16_t*, int32_t, uintptr_t) { return -1; }
void nothing() {}
const char* missing_text() { return "no sound device layer"; }

}  // namespace

const MediaDevice sound_media_device = {
    .open = refuse_open,
    .write = refuse_write,
    .pause = nothing,
    .resume = nothing,
    .stop = nothing,
    .close = nothing,
    .error_text = missing_text,
};
