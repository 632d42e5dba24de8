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

int32_t mix_buffer[BLOCK_FRAMES * 2];  // stereo left/right pairs, or mono values
int32_t* buffer_cursor = mix_buffer;   // where the next rendered frame goes
int32_t buffered_frames;               // rendered, not yet written: 0..BLOCK_FRAMES - 1
PlayEvent* event_list;                 // the song's play list (not owned here)
PlayEvent* event_cursor;               // next event to dispatch
int32_t song_length;                   // samples: time of the play list's PE_END
int32_t play_position;                 // samples rendered since the song's start, skips included
int failed_songs;                      // songs that could not be played since the start

namespace {

constexpr int TAIL_SECONDS = 2;  // rendered after PE_END so released notes ring out

int32_t channels_per_frame() { return (current_output->format & FMT_MONO) ? 1 : 2; }

// Applies one event of the play list with sound and display.
void dispatch_event(const PlayEvent* listed) {
  PlayEvent copy = *listed;
  copy.channel &= MIDI_CHANNELS - 1;  // the voices index the channel table with it
  const PlayEvent* event = &copy;
  const int ch = event->channel;
  ChannelState& channel = channels[ch];
  const PlayerCallbacks* ui = player_callbacks;
  switch (event->type) {
    case PE_NOTE_ON:
      if (event->b == 0) {
        handle_note_off(event);
      } else {
        handle_note_on(event);
      }
      break;
    case PE_NOTE_OFF:
      handle_note_off(event);
      break;
    case PE_KEY_PRESSURE:
      handle_key_pressure(event);
      break;
    case PE_VOLUME:
      channel.volume = event->a;
      regain_channel(ch);
      ui->show_volume(ch, event->a);
      break;
    case PE_PANNING:
      channel.pan_ctl = event->a;
      if (fast_panning) repan_channel(ch);  // otherwise only later notes take it
      ui->show_panning(ch, event->a);
      break;
    case PE_SUSTAIN:
      channel.sustain = event->a;
      if (event->a == 0) release_pedal_voices(ch);
      ui->show_sustain(ch, event->a);
      break;
    case PE_EXPRESSION:
      channel.expression = event->a;
      regain_channel(ch);
      ui->show_expression(ch, event->a);
      break;
    case PE_PITCH_BEND:
      channel.bend = event->a + 128 * event->b;
      channel.bend_factor = 0.0f;
      rebend_channel(ch);
      ui->show_pitch_bend(ch, channel.bend);
      break;
    case PE_PROGRAM:
      if (is_drum_channel(ch)) {
        channel.bank = event->a;
      } else {
        channel.program = event->a;
      }
      ui->show_program(ch, event->a);
      break;
    case PE_BEND_RANGE:
      channel.bend_range = event->a;  // sounding notes keep their pitch until the next bend
      channel.bend_factor = 0.0f;
      break;
    case PE_SOUND_OFF:
      silence_channel(ch);
      break;
    case PE_CONTROLLER_RESET:
      default_controllers(ch);
      show_controllers(ch);
      break;
    case PE_NOTES_OFF:
      release_channel(ch);
      break;
    case PE_BANK_SELECT:
      channel.bank = event->a;
      break;
    default:
      break;  // PE_NONE, PE_TEMPO and unknown codes
  }
}

// The end of the song: the tail, the flush and the report.
int finish_song() {
  const int32_t rate = current_output->sample_rate;
  produce_samples(TAIL_SECONDS * rate);  // a command during the tail does not stop the song
  produce_samples(0);
  // The report has always added the tail's two seconds to the whole seconds
  // rendered (the tail included); it is an approximate figure and users know it.
  message(MSG_INFO, LVL_VERBOSE, "Playing time: ~%d seconds", int(play_position / rate) + TAIL_SECONDS);
  message(MSG_INFO, LVL_VERBOSE, "Notes cut: %d", int(notes_cut));
  message(MSG_INFO, LVL_VERBOSE, "Notes lost totally: %d", int(notes_lost));
  return CMD_TUNE_END;
}

// Whether a note finds something to play it as note-on looks: a font's
// preset first, else a patch.
bool note_finds_instrument(int channel, int bank, int program, int key) {
  const bool drums = is_drum_channel(channel);
  if (drums || program != -1) {
    const FontChoice choice = soundfont_for_note(drums ? DRUM_SET : TONE_BANK, bank, drums ? key : program);
    if (choice.font && choice.preset) return true;
  }
  return playable_instrument(channel, bank, program, key) != nullptr;
}

// Whether some note of the play list finds an instrument to play (or there
// is no note at all): the channels' banks and programs are followed as the
// events will set them.
bool notes_find_instruments(const PlayEvent* events) {
  int bank[MIDI_CHANNELS] = {};
  int program[MIDI_CHANNELS];
  for (int& p : program) p = default_program;
  bool notes = false;
  for (const PlayEvent* e = events; e->type != PE_END; e++) {
    const int ch = e->channel & (MIDI_CHANNELS - 1);
    if (e->type == PE_PROGRAM) {
      (is_drum_channel(ch) ? bank : program)[ch] = e->a;
    } else if (e->type == PE_BANK_SELECT) {
      bank[ch] = e->a;
    } else if (e->type == PE_NOTE_ON && e->b != 0) {
      notes = true;
      if (note_finds_instrument(ch, bank[ch], program[ch], e->a)) return true;
    }
  }
  return !notes;
}

int song_failed() {
  failed_songs++;
  return -1;
}

}  // namespace

int play_one_file(const char* name) {
  message(MSG_INFO, LVL_VERBOSE, "MIDI file: %s", name);
  InputStream* input = nullptr;
  if (std::strcmp(name, "-") == 0) {
    input = stdin_input();
    std::strcpy(last_opened_name, "(stdin)");
  } else {
    input = locate_and_open(name, 1, 2);
  }
  if (!input) return song_failed();
  player_callbacks->show_file_name(last_opened_name);

  int count = 0;
  int32_t length = 0;
  PlayEvent* events = read_song(input, &count, &length);
  close_input(input);  // standard input's record is borrowed: only the record is freed
  if (!events) return song_failed();

  set_output_tags(song_texts.title, song_texts.copyright);
  message(MSG_INFO, LVL_NOISY, "%d supported events, %d samples", count, int(length));
  player_callbacks->show_total_time(length);
  player_callbacks->show_master_volume(amplification);
  load_wanted_instruments();  // instruments that fail to load stay silent
  if (!notes_find_instruments(events)) {
    message(MSG_ERROR, LVL_NORMAL,
            "No instruments could be loaded for %s: install freepats (or a General MIDI "
            "SoundFont) or name a patch folder with -L", name);
    failed_songs++;
  }

  int result = run_event_loop(events, count, length);
  if (unload_instruments) unload_all_instruments();
  event_list = event_cursor = nullptr;
  std::free(events);
  return result;
}

int run_event_loop(PlayEvent* events, int, int32_t length) {
  update_master_gain();
  song_length = length;
  event_list = events;
  notes_cut = 0;
  notes_lost = 0;
  seek_to(0);
  for (;;) {
    while (event_cursor->time <= play_position) {
      if (event_cursor->type == PE_END) return finish_song();
      dispatch_event(event_cursor);
      event_cursor++;
    }
    int result = produce_samples(event_cursor->time - play_position);
    player_callbacks->refresh();
    if (result != CMD_NONE && result != CMD_JUMP) return result;
  }
}

int produce_samples(int32_t count) {
  if (count == 0) {
    if (buffered_frames != 0) current_output->write_samples(mix_buffer, buffered_frames);
    current_output->drain();
    buffer_cursor = mix_buffer;
    buffered_frames = 0;
    return CMD_NONE;
  }
  while (buffered_frames + count >= BLOCK_FRAMES) {
    const int32_t fill = BLOCK_FRAMES - buffered_frames;
    render_block(fill);
    count -= fill;
    current_output->write_samples(mix_buffer, BLOCK_FRAMES);
    buffer_cursor = mix_buffer;
    buffered_frames = 0;
    player_callbacks->show_current_time(play_position);
    // A stop signal or a failed write ends the song here, at a block boundary.
    if (stop_signal() != 0 || output_write_error != 0) return CMD_QUIT;
    int result = service_commands();
    if (result != CMD_NONE) return result;
  }
  if (count > 0) {
    render_block(count);
    buffered_frames += count;
    buffer_cursor += count * channels_per_frame();
  }
  return CMD_NONE;
}

void render_block(int32_t count) {
  std::memset(buffer_cursor, 0, sizeof(int32_t) * size_t(count * channels_per_frame()));
  const int limit = polyphony > VOICE_COUNT ? VOICE_COUNT : polyphony;
  for (int voice = 0; voice < limit; voice++)
    if (voices[voice].state != VS_IDLE) add_voice_to_buffer(buffer_cursor, voice, count);
  flush_font_bus(buffer_cursor, count);
  play_position += count;
}

void reset_playback_state() {
  std::memset(mix_buffer, 0, sizeof mix_buffer);
  buffer_cursor = mix_buffer;
  buffered_frames = 0;
  event_list = nullptr;
  event_cursor = nullptr;
  song_length = 0;
  play_position = 0;
  failed_songs = 0;
}
