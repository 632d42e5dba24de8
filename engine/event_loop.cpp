// The event loop: playing one file, dispatching the play list's events to the
// channels and voices, and rendering the samples between them in blocks of
// BLOCK_FRAMES frames that go to the current output mode.
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/message.h"
#include "base/settings.h"
#include "base/stop_signals.h"
#include "engine/engine_internal.h"
#include "engine/font_voice.h"
#include "instruments/soundfont.h"
#include "output/output.h"

// The sound device's buffers are sized for one block of frames: a longer block
// would be written past their end.
static_assert(BLOCK_FRAMES <= AUDIO_BLOCK_FRAMES, "a mixing block must fit in a device buffer");

namespace {

constexpr int SUSTAIN_CONTROLLER = 64;  // what a font modulator names the pedal as
constexpr int PAN_CONTROLLER = 10;


int32_t block_peak(const int32_t* values, int32_t count) {
  int32_t peak = 0;
  for (int32_t i = 0; i < count; i++) {
    const int32_t magnitude = values[i] < 0 ? -(values[i] + 1) : values[i];  // no overflow at INT32_MIN
    peak = magnitude > peak ? magnitude : peak;
  }
  return peak;
}

}  // namespace

void update_channel_state(EngineState& engine, const PlayEvent& event) {
  const int ch = event.channel & (MIDI_CHANNELS - 1);
  ChannelState& channel = engine.channels[ch];
  switch (event.type) {
    case PE_NOTE_ON:
      if (event.b != 0) channel.key_pressure[event.a & 127] = 0;  // a new note starts without pressure
      break;
    case PE_KEY_PRESSURE:
      channel.key_pressure[event.a & 127] = event.b;
      break;
    case PE_VOLUME:
      channel.volume = event.a;
      channel.volume_given = true;
      break;
    case PE_PANNING:
      channel.pan_ctl = event.a;
      break;
    case PE_SUSTAIN:
      channel.sustain = event.a;
      break;
    case PE_EXPRESSION:
      channel.expression = event.a;
      break;
    case PE_PITCH_BEND:
      channel.bend = event.a + 128 * event.b;
      channel.bend_factor = 0.0f;
      break;
    case PE_PROGRAM:
      if (soundfonts_in_use(engine.banks)) {
        change_program_with_bank(engine, ch, event.a);
      } else if (is_drum_channel(*engine.settings, ch)) {
        channel.bank = event.a;
      } else {
        channel.program = event.a;
      }
      break;
    case PE_BEND_RANGE:
      channel.bend_range = event.a;  // sounding notes keep their pitch until the next bend
      channel.bend_factor = 0.0f;
      break;
    case PE_CONTROLLER_RESET: default_controllers(engine, ch); break;
    case PE_BANK_SELECT:
      if (soundfonts_in_use(engine.banks)) {
        channel.song.bank_msb = event.a;  // a font song's bank waits for the program change
      } else {
        channel.bank = event.a;
      }
      break;
    case PE_CONTROLLER:
      channel.controllers[event.a & 127] = event.b;
      update_message_state(engine, event);
      break;
    case PE_CHANNEL_PRESSURE:
      channel.channel_pressure = event.a;
      break;
    default:
      update_message_state(engine, event);  // a font song's messages
      break;  // note-offs, sound and notes off, PE_NONE, PE_TEMPO and unknown codes
  }
}

void apply_play_event(EngineState& engine, const PlayEvent* listed) {
  if (engine.labels) {
    apply_labelled_event(engine, listed);
    return;
  }
  if (listed->type == PE_NOTE_ON && listed->b != 0 && stems_by_track(engine)) {
    apply_event_in_track_stems(engine, listed);
    return;
  }
  PlayEvent copy = *listed;
  copy.channel &= MIDI_CHANNELS - 1;  // the voices index the channel table with it
  const PlayEvent* event = &copy;
  const int ch = event->channel;
  const ChannelState& channel = engine.channels[ch];
  const PlayerCallbacks* ui = engine.player_callbacks;
  update_channel_state(engine, copy);
  // Then what the change sounds like and what the display shows.
  switch (event->type) {
    case PE_NOTE_ON:
      if (event->b == 0) {
        handle_note_off(engine, event);
      } else {
        handle_note_on(engine, event);
      }
      break;
    case PE_NOTE_OFF: handle_note_off(engine, event); break;
    case PE_KEY_PRESSURE: handle_key_pressure(engine, event); break;
    case PE_VOLUME:
      regain_channel(engine, ch);
      ui->show_volume(ui->context, ch, event->a);
      break;
    case PE_PANNING:
      if (engine.settings->fast_panning) repan_channel(engine, ch);  // otherwise only later notes take it
      update_font_voices_reading_controller(engine, ch, PAN_CONTROLLER);  // font voices follow their modulators
      ui->show_panning(ui->context, ch, event->a);
      break;
    case PE_SUSTAIN:
      if (event->a == 0) release_pedal_voices(engine, ch);
      update_font_voices_reading_controller(engine, ch, SUSTAIN_CONTROLLER);
      ui->show_sustain(ui->context, ch, event->a);
      break;
    case PE_EXPRESSION:
      regain_channel(engine, ch);
      ui->show_expression(ui->context, ch, event->a);
      break;
    case PE_PITCH_BEND:
      rebend_channel(engine, ch);
      ui->show_pitch_bend(ui->context, ch, channel.bend);
      break;
    case PE_PROGRAM:
      ui->show_program(ui->context, ch, event->a);
      break;
    case PE_SOUND_OFF: silence_channel(engine, ch); break;
    case PE_CONTROLLER_RESET:
      update_channel_font_voices(engine, ch);  // patch voices keep their levels until the next change
      show_controllers(engine, ch);
      break;
    case PE_NOTES_OFF: release_channel(engine, ch); break;
    case PE_CONTROLLER: update_font_voices_reading_controller(engine, ch, event->a & 127); break;
    case PE_CHANNEL_PRESSURE: update_font_voices_reading_channel_pressure(engine, ch); break;
    default:
      apply_message_sound(engine, copy);
      break;  // the rest changes only the channel's state
  }
}

int32_t tail_frames(EngineState& engine) {
  const int32_t rate = output_rate(engine);
  return (soundfonts_in_use(engine.banks) ? FONT_TAIL_SECONDS : TAIL_SECONDS) * rate;
}

bool tail_died_away(EngineState& engine) {
  if (!soundfonts_in_use(engine.banks) || engine.block_peak >= SILENT_BLOCK_PEAK) return false;
  for (int v = voice_slots(engine) - 1; v >= 0; v--) {
    const uint8_t state = engine.voices[v].state;
    if (state == VS_HELD || state == VS_PEDAL) return false;
  }
  return true;
}

// The report has always added the tail's two seconds to the whole seconds
// rendered (the tail included) for a song without a font; a font song's
// tail is as long as it rang, so its figure is the time rendered.
void report_song_end(EngineState& engine) {
  const int32_t rate = output_rate(engine);
  message(engine.messages, MSG_INFO, LVL_VERBOSE, "Playing time: ~%d seconds",
          int(engine.play_position / rate) + (soundfonts_in_use(engine.banks) ? 0 : TAIL_SECONDS));
  message(engine.messages, MSG_INFO, LVL_VERBOSE, "Notes cut: %d", int(engine.notes_cut));
  message(engine.messages, MSG_INFO, LVL_VERBOSE, "Notes lost totally: %d", int(engine.notes_lost));
  if (engine.song_messages.kit_fallbacks > 0)
    message(engine.messages, MSG_INFO, LVL_VERBOSE, "Drum notes the kit lacks, played from the standard kit: %d",
            int(engine.song_messages.kit_fallbacks));
  report_limiter(engine);
}

namespace {

// The end of the song: the tail, the flush and the report. A command during
// the tail does not stop the song; a font song's tail ends, block by block,
// once its voices have died away.
int finish_song(EngineState& engine) {
  engine.watch_block_peaks = true;
  for (int32_t left = tail_frames(engine); left > 0;) {
    const int32_t room = BLOCK_FRAMES - engine.buffered_frames;
    const int32_t n = left < room ? left : room;
    if (produce_samples(engine, n) != CMD_NONE) break;  // the rest of the tail is given up, as it always was
    left -= n;
    if (engine.buffered_frames == 0 && tail_died_away(engine)) break;
  }
  engine.watch_block_peaks = false;
  produce_samples(engine, 0);
  // A font song's length is known now: the interface's total follows it.
  if (soundfonts_in_use(engine.banks)) engine.player_callbacks->show_total_time(engine.player_callbacks->context, engine.play_position);
  report_song_end(engine);
  return CMD_TUNE_END;
}

// Whether a note finds something to play it as note-on looks: a font's
// preset first, else a patch.
bool note_finds_instrument(EngineState& engine, int channel, int bank, int program, int key) {
  const bool drums = channel_plays_drums(engine, channel);
  if (drums || program != -1) {
    const FontChoice choice =
        soundfont_for_note(engine.banks, drums ? DRUM_SET : TONE_BANK, bank, drums ? key : program);
    if (choice.font && choice.preset) return true;
  }
  return playable_instrument(engine, channel, bank, program, key) != nullptr;
}

int song_failed(EngineState& engine) {
  engine.failed_songs++;
  return -1;
}

}  // namespace

// Whether some note of the play list finds an instrument to play (or there
// is no note at all): the channels' banks and programs are followed as the
// events will set them.
bool notes_find_instruments(EngineState& engine, const PlayEvent* events) {
  int bank[MIDI_CHANNELS] = {};
  int program[MIDI_CHANNELS];
  for (int& p : program) p = engine.settings->default_program;
  bool notes = false;
  for (const PlayEvent* e = events; e->type != PE_END; e++) {
    const int ch = e->channel & (MIDI_CHANNELS - 1);
    if (e->type == PE_PROGRAM) {
      (channel_plays_drums(engine, ch) ? bank : program)[ch] = e->a;
    } else if (e->type == PE_BANK_SELECT) {
      bank[ch] = e->a;
    } else if (e->type == PE_NOTE_ON && e->b != 0) {
      notes = true;
      if (note_finds_instrument(engine, ch, bank[ch], program[ch], e->a)) return true;
    }
  }
  return !notes;
}


int play_one_file(EngineState& engine, const char* name) {
  message(engine.messages, MSG_INFO, LVL_VERBOSE, "MIDI file: %s", name);
  InputStream* input = nullptr;
  if (std::strcmp(name, "-") == 0) {
    input = stdin_input();
    std::strcpy(engine.files->last_opened_name, "(stdin)");
  } else {
    input = locate_and_open(engine.files, name, 1, 2);
  }
  if (!input) return song_failed(engine);
  engine.player_callbacks->show_file_name(engine.player_callbacks->context, engine.files->last_opened_name);

  int count = 0;
  int32_t length = 0;
  const SongSource song{input, engine.files->last_opened_name, output_rate(engine)};
  PlayEvent* events = read_song(engine.reader, *engine.settings, engine.banks, song, &count, &length);
  close_input(input);  // standard input's record is borrowed: only the record is freed
  if (!events) return song_failed(engine);

  const SongTexts& texts = last_song_texts(engine.reader);
  set_output_song(engine.output->current_output, name, texts.title, texts.copyright);
  message(engine.messages, MSG_INFO, LVL_NOISY, "%d supported events, %d samples", count, int(length));
  engine.player_callbacks->show_total_time(engine.player_callbacks->context, length);
  engine.player_callbacks->show_master_volume(engine.player_callbacks->context, engine.settings->amplification);
  load_wanted_instruments(engine.banks, loading_of(engine));  // instruments that fail to load stay silent
  if (!notes_find_instruments(engine, events)) {
    message(engine.messages, MSG_ERROR, LVL_NORMAL,
            NO_INSTRUMENTS_FORMAT, name);
    std::free(events);  // nothing would sound: no silence is written for it
    return song_failed(engine);
  }

  int result = run_event_loop(engine, events, count, length);
  if (engine.settings->unload_instruments) unload_all_instruments(engine.banks);
  engine.event_list = engine.event_cursor = nullptr;
  end_song_control(engine);
  std::free(events);
  return result;
}

int run_event_loop(EngineState& engine, PlayEvent* events, int count, int32_t length) {
  update_master_gain(engine);
  engine.song_length = length;
  engine.event_list = events;
  engine.notes_cut = 0;
  engine.notes_lost = 0;
  engine.song_messages.kit_fallbacks = 0;
  if (engine.stems && prepare_stems(engine) != 0)
    message(engine.messages, MSG_WARNING, LVL_NORMAL, "No memory for every stem's effects: the mix's stems take them");
  if (engine.labels && prepare_labels(engine) != 0)
    message(engine.messages, MSG_WARNING, LVL_NORMAL, "No memory for every note label: the song's later notes have none");
  seek_to(engine, 0);
  begin_song_control(engine, &last_song_timing(engine.reader), count);
  for (;;) {
    if (apply_due_events(engine)) return finish_song(engine);
    int result = produce_samples(engine, samples_to_next_stop(engine));
    engine.player_callbacks->refresh(engine.player_callbacks->context);
    if (result != CMD_NONE && result != CMD_JUMP) return result;
  }
}

namespace {

// Limits and writes the open block's frames from the first not written yet up to `to`.
void write_block_frames(EngineState& engine, int32_t to) {
  const int32_t from = engine.written_frames;
  if (to <= from) return;
  int32_t* frames = engine.mix_buffer + from * values_per_output_frame(engine);
  if (engine.stems) {
    limit_block_with_stems(engine, from, to - from);
  } else {
    limit_block(engine, frames, to - from);
  }
  write_to_output(*engine.output, frames, to - from);
  engine.written_frames = to;
}

int32_t peak_from(const EngineState& engine, int32_t from, int32_t to) {
  const int32_t values = values_per_output_frame(engine);
  return block_peak(engine.mix_buffer + from * values, (to - from) * values);
}

void start_next_block(EngineState& engine) {
  engine.buffer_cursor = engine.mix_buffer;
  engine.buffered_frames = 0;
  engine.written_frames = 0;
  engine.written_peak = 0;
}

}  // namespace

void write_open_frames(EngineState& engine) {
  if (engine.watch_block_peaks) {
    const int32_t peak = peak_from(engine, engine.written_frames, engine.buffered_frames);
    engine.written_peak = peak > engine.written_peak ? peak : engine.written_peak;
  }
  write_block_frames(engine, engine.buffered_frames);
}

int produce_samples(EngineState& engine, int32_t count) {
  if (count == 0) {
    if (engine.buffered_frames != 0) {
      write_block_frames(engine, engine.buffered_frames);
      if (engine.stems) stems_block_written(engine, engine.buffered_frames);
    }
    drain_output(*engine.output);
    start_next_block(engine);
    return CMD_NONE;
  }
  while (engine.buffered_frames + count >= BLOCK_FRAMES) {
    const int32_t fill = BLOCK_FRAMES - engine.buffered_frames;
    render_block(engine, fill);
    count -= fill;
    if (engine.watch_block_peaks) {
      const int32_t peak = peak_from(engine, engine.written_frames, BLOCK_FRAMES);
      engine.block_peak = peak > engine.written_peak ? peak : engine.written_peak;
    }
    write_block_frames(engine, BLOCK_FRAMES);
    if (engine.stems) stems_block_written(engine, BLOCK_FRAMES);
    start_next_block(engine);
    engine.player_callbacks->show_current_time(engine.player_callbacks->context, engine.play_position);
    // A stop signal or a failed write ends the song here, at a block boundary.
    if (stop_signal() != 0 || output_write_error(*engine.output) != 0) return CMD_QUIT;
    int result = service_commands(engine);
    if (result != CMD_NONE) return result;
  }
  if (count > 0) {
    render_block(engine, count);
    engine.buffered_frames += count;
    engine.buffer_cursor += count * values_per_output_frame(engine);
  }
  return CMD_NONE;
}

namespace {

void render_run(EngineState& engine, int32_t* buffer, int32_t count) {
  if (engine.stems) {
    render_run_in_stems(engine, buffer, count);
    engine.play_position += count;
    return;
  }
  std::memset(buffer, 0, sizeof(int32_t) * size_t(count * values_per_output_frame(engine)));
  const int limit = voice_slots(engine);
  for (int voice = 0; voice < limit; voice++)
    if (engine.voices[voice].state != VS_IDLE) add_voice_to_buffer(engine, buffer, voice, count);
  flush_font_bus(engine, buffer, count);
  engine.play_position += count;
}

}  // namespace

void render_block(EngineState& engine, int32_t count) {
  if (engine.song_render_period <= 0) {
    render_run(engine, engine.buffer_cursor, count);
    return;
  }
  // Split where the periods of a live performance starting at 0 would end
  // (counted in frames rendered: a loop's turn moves the play position back).
  int32_t* buffer = engine.buffer_cursor;
  while (count > 0) {
    const int64_t rendered = int64_t(output_frame(engine));
    const int32_t left = engine.song_render_period - int32_t(rendered % engine.song_render_period);
    const int32_t n = left < count ? left : count;
    render_run(engine, buffer, n);
    buffer += n * values_per_output_frame(engine);
    count -= n;
  }
}

void reset_playback_state(EngineState& engine) {
  engine.song_render_period = 0;
  std::memset(engine.mix_buffer, 0, sizeof engine.mix_buffer);
  start_next_block(engine);
  engine.watch_block_peaks = false;
  engine.block_peak = 0;
  engine.event_list = nullptr;
  engine.event_cursor = nullptr;
  engine.song_length = 0;
  engine.play_position = 0;
  engine.failed_songs = 0;
}

int failed_song_count(EngineState& engine) { return engine.failed_songs; }

void set_song_render_period(EngineState& engine, int frames) { engine.song_render_period = frames; }
