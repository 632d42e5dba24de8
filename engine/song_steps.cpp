// Songs played a step at a time: run_event_loop cut into steps that each end
// when a block reaches the output, so that a caller takes frames as it wants.
// Each step renders in exactly the runs run_event_loop renders in (a voice's
// control ticks follow the runs), so the frames are the program's.
#include "engine/song_steps.h"

#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/message.h"
#include "base/settings.h"
#include "engine/engine_internal.h"
#include "engine/synth.h"
#include "instruments/soundfont.h"
#include "output/output_internal.h"

static_assert(STEP_MAX_FRAMES == BLOCK_FRAMES, "a step hands over one mixing block");

namespace {

constexpr int MAX_PROGRAM = 127;
constexpr uint32_t CHANNEL_MASK = (1u << MIDI_CHANNELS) - 1;

enum SongPhase { PHASE_EVENTS, PHASE_TAIL, PHASE_ENDED };

// The capture mode's context is the song whose step is being rendered.
int capture_open(OutputMode*) { return 0; }
void capture_nothing(OutputMode*) {}
void capture_write(OutputMode* mode, int32_t* samples, int32_t frames);

constexpr OutputMode capture_start_values = {
    .sample_rate = DEFAULT_SAMPLE_RATE,
    .format = DEFAULT_FORMAT,
    .handle = -1,
    .buffer_fragments = 0,
    .dynamic_priority = 0,
    .description = "library frames",
    .letter = '\0',
    .file_name = "",
    .open = capture_open,
    .close = capture_nothing,
    .write_samples = capture_write,
    .drain = capture_nothing,
    .discard = capture_nothing,
    .period_frames = 0,
};

}  // namespace

struct SongSteps {
  EngineState* engine;  // the synthesizer's engine that plays it
  PlayEvent* events;  // the play list, owned
  uint64_t frames;    // length and the tail
  SongPhase phase;
  int32_t tail_left;                      // frames of the tail still to render
  int16_t step_frames[BLOCK_FRAMES * 2];  // the frames of the last block written
  int32_t step_mix[BLOCK_FRAMES * 2];     // the same frames as mixed, before the 16-bit conversion
  int32_t step_count;                     // frames in step_frames, 0 while the step has none
  int32_t step_room;                      // frames a step may render before its frames are written
};

namespace {

void capture_write(OutputMode* mode, int32_t* samples, int32_t frames) {
  auto* song = static_cast<SongSteps*>(mode->context);
  if (!song) return;
  std::memcpy(song->step_mix, samples, sizeof(int32_t) * size_t(frames) * 2);
  to_s16(samples, frames * 2, song->step_frames);
  song->step_count = frames;
}

// A run towards the end of the current block, at most count frames: the runs
// of produce_samples(engine, count) one block at a time. A step in step with
// its caller also ends where the caller's frames do.
int32_t run_in_block(EngineState& engine, const SongSteps* song, int32_t count) {
  int32_t room = BLOCK_FRAMES - engine.buffered_frames;
  const int32_t unwritten = engine.buffered_frames - engine.written_frames;
  if (song->step_room - unwritten < room) room = song->step_room - unwritten;
  return count < room ? count : room;
}

// One run of the song: events due, then samples up to the next event, the
// block's end or the tail's end; at the very end the flush of the last frames.
void advance(EngineState& engine, SongSteps* song) {
  if (song->phase == PHASE_EVENTS) {
    if (apply_due_events(engine)) {
      song->phase = PHASE_TAIL;
      song->tail_left = tail_frames(engine);
      engine.watch_block_peaks = true;
      return;
    }
    produce_samples(engine, run_in_block(engine, song, samples_to_next_stop(engine)));
    return;
  }
  if (song->tail_left > 0) {
    const int32_t n = run_in_block(engine, song, song->tail_left);
    produce_samples(engine, n);
    song->tail_left -= n;
    if (engine.buffered_frames == 0 && tail_died_away(engine)) song->tail_left = 0;
    return;
  }
  produce_samples(engine, 0);  // the frames of the last, partial block
  engine.watch_block_peaks = false;
  song->phase = PHASE_ENDED;
  song->frames = output_frame(engine);  // the tail as long as it rang
  report_song_end(engine);
}

}  // namespace

Synth* new_library_synth(int32_t rate) {
  OutputMode mode = capture_start_values;
  mode.sample_rate = rate;
  return new_synth(&mode);
}

namespace {

// Each setting's range and the field it sets: a number, or a channel mask.
struct SettingField {
  int setting;
  long low, high;
  int Settings::*number;
  uint32_t Settings::*mask;
};

constexpr SettingField setting_fields[] = {
    {SETTING_POLYPHONY, 1, MAX_POLYPHONY, &Settings::polyphony, nullptr},
    {SETTING_AMPLIFICATION, 0, MAX_AMPLIFICATION, &Settings::amplification, nullptr},
    {SETTING_CONTROL_RATIO, 0, MAX_CONTROL_RATIO, &Settings::control_ratio, nullptr},
    {SETTING_DRUM_CHANNELS, 0, CHANNEL_MASK, nullptr, &Settings::drum_channels},
    {SETTING_QUIET_CHANNELS, 0, CHANNEL_MASK, nullptr, &Settings::quiet_channels},
    {SETTING_ANTIALIASING, 0, 1, &Settings::antialiasing, nullptr},
    {SETTING_FAST_DECAY, 0, 1, &Settings::fast_decay, nullptr},
    {SETTING_FAST_PANNING, 0, 1, &Settings::fast_panning, nullptr},
    {SETTING_UNLOAD_INSTRUMENTS, 0, 1, &Settings::unload_instruments, nullptr},
    {SETTING_DEFAULT_PROGRAM, 0, MAX_PROGRAM, &Settings::default_program, nullptr},
    {SETTING_REVERB, -1, 1, &Settings::reverb, nullptr},
    {SETTING_REVERB_LEVEL, 0, 127, &Settings::reverb_level, nullptr},
    {SETTING_CHORUS, -1, 1, &Settings::chorus, nullptr},
    {SETTING_CHORUS_LEVEL, 0, 127, &Settings::chorus_level, nullptr},
    {SETTING_LIMITER, -1, 1, &Settings::limiter, nullptr},
    {SETTING_FONT_VOICES, MIN_FONT_VOICES, MAX_FONT_VOICES, &Settings::font_voices, nullptr},
    {SETTING_BANK_SELECT, BANK_SELECT_AUTO, BANK_SELECT_GM2, &Settings::bank_select, nullptr},
    {SETTING_INTERPOLATION, 0, MAX_INTERPOLATION, &Settings::interpolation, nullptr},
};

}  // namespace

int synth_set_setting(EngineState& engine, int setting, long value) {
  for (const SettingField& field : setting_fields) {
    if (field.setting != setting) continue;
    if (value < field.low || value > field.high) return -1;
    if (setting == SETTING_AMPLIFICATION) engine.control.gain = -1.0;  // the one gain: this replaces it
    if (field.number) {
      engine.settings->*field.number = int(value);
    } else {
      engine.settings->*field.mask = uint32_t(value);
      if (setting == SETTING_DRUM_CHANNELS) engine.settings->drum_channels_chosen = true;
    }
    return 0;
  }
  return -1;
}

void synth_add_soundfont(EngineState& engine, const char* path) {
  name_soundfont(engine.banks, path, FONT_FROM_COMMAND_LINE);
}

int synth_set_tuning(EngineState& engine, const char* scale_path, const char* map_path) {
  if (!scale_path) {
    engine.settings->tuning_given = 0;
    return 0;
  }
  float cents[128];
  if (read_scala_tuning(scale_path, map_path, cents, engine.messages) != 0) return -1;
  std::memcpy(engine.settings->tuning_cents, cents, sizeof cents);
  engine.settings->tuning_given = 1;
  return 0;
}

SongSteps* song_steps_open(EngineState& engine, InputStream* input, const char* name) {
  message(engine.messages, MSG_INFO, LVL_VERBOSE, "MIDI file: %s", name);
  derive_control_ratio(engine);
  // A font that fails leaves its programs to the patches. Opening one names
  // it as the file last opened: the song's messages must name the song.
  char song_name[NAME_BUFFER_SIZE];
  std::snprintf(song_name, sizeof song_name, "%s", engine.files->last_opened_name);
  open_named_soundfonts(engine.banks, loading_of(engine));
  std::snprintf(engine.files->last_opened_name, NAME_BUFFER_SIZE, "%s", song_name);
  reset_midi_reader(engine.reader);  // each song is read as if it were the first
  int count = 0;
  int32_t length = 0;
  const SongSource source{input, engine.files->last_opened_name, output_rate(engine)};
  PlayEvent* events = read_song(engine.reader, *engine.settings, engine.banks, source, &count, &length);
  close_input(input);
  if (!events) return nullptr;
  message(engine.messages, MSG_INFO, LVL_NOISY, "%d supported events, %d samples", count, int(length));
  // Instruments that fail to load stay silent, as in the program.
  load_wanted_instruments(engine.banks, loading_of(engine));
  if (!notes_find_instruments(engine, events)) {
    message(engine.messages, MSG_ERROR, LVL_NORMAL, NO_INSTRUMENTS_FORMAT, name);
    std::free(events);
    return nullptr;
  }

  auto* song = static_cast<SongSteps*>(checked_alloc(sizeof(SongSteps)));
  song->engine = &engine;
  song->events = events;
  song->frames = uint64_t(length) + uint64_t(tail_frames(engine));  // until the end is known
  song->phase = PHASE_EVENTS;
  song->tail_left = 0;
  song->step_count = 0;
  song->step_room = BLOCK_FRAMES;
  // A fresh engine for every song: nothing rings on from the one before.
  reset_engine(engine);
  engine.song_length = length;
  engine.event_list = events;
  seek_to(engine, 0);
  // The loop is chosen song by song; the tempo and transposition stay.
  engine.control.loop_count = 1;
  engine.control.loop_style = LOOP_STYLE_AUTO;
  engine.control.loop_turned = nullptr;
  begin_song_control(engine, &last_song_timing(engine.reader), count);
  return song;
}

int32_t song_steps_next(SongSteps* song, const int16_t** frames) {
  return song_steps_next_within(song, BLOCK_FRAMES, frames);
}

int32_t song_steps_next_within(SongSteps* song, int32_t most, const int16_t** frames) {
  EngineState& engine = *song->engine;
  OutputMode* capture = engine.output->current_output;
  capture->context = song;
  song->step_count = 0;
  song->step_room = most < 1 || most > BLOCK_FRAMES || engine.stems ? BLOCK_FRAMES : most;
  while (song->step_count == 0 && song->phase != PHASE_ENDED) {
    if (engine.buffered_frames - engine.written_frames == song->step_room) {
      write_open_frames(engine);
      break;
    }
    advance(engine, song);
  }
  song->step_room = BLOCK_FRAMES;
  capture->context = nullptr;
  *frames = song->step_frames;
  return song->step_count;
}

int song_steps_seek(SongSteps* song, uint64_t frame) {
  EngineState& engine = *song->engine;
  const uint64_t total = song_steps_frames(song);
  if (frame > total) return -1;
  song->step_count = 0;
  restart_song_control(engine);
  const int32_t length = engine.song_length;
  if (frame < uint64_t(length)) {
    seek_to(engine, int32_t(frame));
    song->phase = PHASE_EVENTS;
    return 0;
  }
  // In the tail every voice is silenced, so what is left is silence.
  // Past a loop's turns the song's own end; a tail that died away ends where it did.
  uint64_t tail_end = uint64_t(length) + uint64_t(tail_frames(engine));
  if (total < tail_end) tail_end = total;
  if (frame > tail_end) frame = tail_end;
  seek_to(engine, length);
  engine.play_position = int32_t(frame);
  song->phase = PHASE_TAIL;
  song->tail_left = int32_t(tail_end - frame);
  engine.watch_block_peaks = true;
  return 0;
}

uint64_t song_steps_frames(const SongSteps* song) {
  if (song->phase == PHASE_ENDED) return song->frames;
  const EngineState& engine = *song->engine;
  if (song->phase == PHASE_TAIL) return output_frame(engine) + uint64_t(song->tail_left);
  const int64_t left = frames_to_end(engine);
  if (left == INT64_MAX) return UINT64_MAX;
  return output_frame(engine) + uint64_t(left) + uint64_t(tail_frames(*song->engine));
}

uint64_t song_steps_last_event(const SongSteps* song) { return uint64_t(song->engine->song_length); }

const int32_t* song_steps_mix(const SongSteps* song) { return song->step_mix; }

const char* song_steps_title(const SongSteps* song) { return last_song_texts(song->engine->reader).title; }
const char* song_steps_copyright(const SongSteps* song) { return last_song_texts(song->engine->reader).copyright; }

void song_steps_close(SongSteps* song) {
  if (!song) return;
  EngineState& engine = *song->engine;
  if (engine.settings->unload_instruments) unload_all_instruments(engine.banks);
  engine.event_list = engine.event_cursor = nullptr;
  end_song_control(engine);
  std::free(song->events);
  std::free(song);
}

// ---- Song control ----

int song_steps_set_tempo(SongSteps* song, double factor) { return change_tempo(*song->engine, factor); }

int song_steps_set_transpose(SongSteps* song, int semitones) { return choose_transpose(*song->engine, semitones); }

int song_steps_mute(SongSteps* song, int channel, bool muted) {
  if (channel < 0 || channel >= MIDI_CHANNELS) return -1;
  set_channel_muted(*song->engine, channel, muted);
  return 0;
}

int song_steps_set_loops(SongSteps* song, int count) { return change_loops(*song->engine, count); }

int song_steps_set_loop_style(SongSteps* song, const char* name) { return change_loop_style(*song->engine, name); }

void song_steps_set_loop_callback(SongSteps* song, void (*call)(void* user, unsigned long long frame), void* user) {
  song->engine->control.loop_turned = call;
  song->engine->control.loop_user = user;
}

int64_t song_steps_position(const SongSteps* song) { return song->engine->play_position; }

int32_t song_steps_rate(const SongSteps* song) { return output_rate(*song->engine); }

int64_t song_steps_as_written(const SongSteps* song, int64_t samples) {
  return samples * int64_t(song->engine->control.list_factor) >> TEMPO_FRACTION_BITS;
}

int synth_set_gain(EngineState& engine, double gain) { return set_output_gain(engine, gain); }

int synth_add_soundfont_bytes(EngineState& engine, const void* data, size_t size) {
  name_soundfont_bytes(engine.banks, "(SoundFont in memory)", data, size);
  return 0;
}
