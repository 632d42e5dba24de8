// The C API's song control (include/quavelin/quavelin.h): tempo factor,
// transposition, gain, channel mutes, position, loops and fonts from memory,
// on the song steps of the engine (engine/song_steps.h).
#include <cmath>
#include <cstdint>

#include "engine/song_steps.h"
#include "library/library_internal.h"
#include "quavelin/quavelin.h"

namespace {

// Each function resolves its handle to a target, gives up with -1 when that target has no engine,
// hands the value to the engine and turns a refusal into a library_error message and another -1.
// Most range checks are the callee's; only the tempo factor and the font data are tested here
// first. The position is the one value read back, put together from the engine's count, the frames
// still pending and the rate.
constexpr int CHANNELS = 16;
constexpr double MILLISECONDS = 1000.0;

}  // namespace

extern "C" {

int quavelin_set_tempo(quavelin_song* handle, double factor) {
  const LibraryTarget song = library_song_target(handle);
  if (!song.engine) return -1;
  // Written as a negated "inside the range" so that NaN, for which both comparisons are false, is
  // refused as well; testing for "outside" would let it through.
  if (!(factor >= QUAVELIN_TEMPO_MIN && factor <= QUAVELIN_TEMPO_MAX)) {
    library_error(song, "tempo factor %g is outside %g..%g", factor, QUAVELIN_TEMPO_MIN, QUAVELIN_TEMPO_MAX);
    return -1;
  }
  if (song_steps_set_tempo(song.steps, factor) != 0) {
    library_error(song, "the song has no tempo map to play at another tempo");
    return -1;
  }
  return 0;
}

int quavelin_set_transpose(quavelin_song* handle, int semitones) {
  const LibraryTarget song = library_song_target(handle);
  if (!song.engine) return -1;
  // The steps judge the range; QUAVELIN_TRANSPOSE_LIMIT only words the message here, so the two
  // must agree.
  if (song_steps_set_transpose(song.steps, semitones) != 0) {
    library_error(song, "transposition %d is outside %d..%d semitones", semitones, -QUAVELIN_TRANSPOSE_LIMIT,
                  QUAVELIN_TRANSPOSE_LIMIT);
    return -1;
  }
  return 0;
}

int quavelin_set_gain(quavelin_synth* handle, double gain) {
  const LibraryTarget synth = library_synth_target(handle);
  if (!synth.engine) return -1;
  if (synth_set_gain(*synth.engine, gain) != 0) {
    library_error(synth, "gain %g is outside 0..%g", gain, QUAVELIN_GAIN_MAX);
    return -1;
  }
  return 0;
}

int quavelin_mute_channel(quavelin_song* handle, int channel, int on) {
  const LibraryTarget song = library_song_target(handle);
  if (!song.engine) return -1;
  // Any nonzero value of on mutes. Channels count from 0, so the message gives 0..15.
  if (song_steps_mute(song.steps, channel, on != 0) != 0) {
    library_error(song, "channel %d is outside 0..%d", channel, CHANNELS - 1);
    return -1;
  }
  return 0;
}

long long quavelin_position_ms(const quavelin_song* handle) {
  const LibraryTarget song = library_song_target_const(handle);
  if (!song.engine) return -1;
  // With 1000 samples played and 1500 pending the difference is -500, which the next line raises
  // to 0 before the conversion sees it.
  int64_t samples = song_steps_position(song.steps) - song.pending_frames;
  if (samples < 0) samples = 0;
  samples = song_steps_as_written(song.steps, samples);
  // Rounded down to whole milliseconds: at 44100 Hz, 66150 samples give 1500, and 100 samples
  // (2.27 ms) give 2.
  return (long long)(std::floor(double(samples) * MILLISECONDS / song_steps_rate(song.steps)));
}

int quavelin_add_soundfont_memory(quavelin_synth* handle, const void* data, size_t size) {
  const LibraryTarget synth = library_synth_target(handle);
  if (!synth.engine) return -1;
  if (!data || size == 0) {
    library_error(synth, "no SoundFont data");
    return -1;
  }
  return library_add_font_bytes(synth, data, size);
}

int quavelin_set_loops(quavelin_song* handle, int count) {
  const LibraryTarget song = library_song_target(handle);
  if (!song.engine) return -1;
  if (song_steps_set_loops(song.steps, count) != 0) {
    library_error(song, "loop count %d: 1 or more plays, 0 as the song says, or -1 for ever", count);
    return -1;
  }
  return 0;
}

int quavelin_set_loop_style(quavelin_song* handle, const char* style) {
  const LibraryTarget song = library_song_target(handle);
  if (!song.engine) return -1;
  if (song_steps_set_loop_style(song.steps, style) != 0) {
    // Passing a null pointer to %s is undefined, so a refused null style is shown as text instead.
    library_error(song, "unknown loop style \"%s\" (auto, markers, cc111, cc110, cc116, cc118, none)",
                  style ? style : "(null)");
    return -1;
  }
  return 0;
}

int quavelin_set_loop_callback(quavelin_song* handle, quavelin_loop_callback callback, void* user) {
  const LibraryTarget song = library_song_target(handle);
  if (!song.engine) return -1;
  // Nothing is checked here: a null callback is passed on too, and the call returns 0.
  song_steps_set_loop_callback(song.steps, callback, user);
  return 0;
}

}  // extern "C"
