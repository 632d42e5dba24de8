// Start-up sequence and command line: options, the output mode and interface
// selections, the help text and the exit statuses.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/driver.h"
#include "engine/engine.h"
#include "engine/synth.h"
#include "instruments/instruments.h"
#include "live/live.h"  // the live front end, beside the play list
#include "instruments/soundfont.h"
#include "midi/midi.h"
#include "output/output.h"
#include "ui/ui.h"

namespace {

// Reads a configuration into the program's settings, search path and banks.
int read_program_config(Synth* synth, const char* name) {
  ConfigLoad load{synth_settings_of(synth), synth_files_of(synth), synth_banks_of(synth)};
  return load_config(load, name);
}

constexpr const char* OPTION_STRING = "UI:P:L:c:A:C:ap:fo:O:s:Q:FD:hi:B:";
constexpr const char* DEFAULT_CONFIG = "quavelin.cfg";
constexpr int DEFAULT_RESAMPLING_FREQUENCY = 22050;  // Hz
constexpr long KHZ_LIMIT = 99;  // -s values up to this are in kHz
constexpr int VERSION_OPTION = 0x100;  // getopt codes of the long options, beyond every letter
constexpr int SOUNDFONT_OPTION = 0x101;
constexpr int LIVE_OPTION = 0x102;
constexpr int CONNECT_OPTION = 0x103;
constexpr int PRELOAD_OPTION = 0x104;
constexpr int PERIOD_OPTION = 0x105;
constexpr int NO_CONNECT_OPTION = 0x106;
constexpr int JOBS_OPTION = 0x107;
constexpr int FONT_VOICES_OPTION = 0x130;  // the font voices' options
constexpr int INTERPOLATION_OPTION = 0x131;
constexpr int REVERB_OPTION = 0x140;  // the effects' options
constexpr int CHORUS_OPTION = 0x141;
constexpr int LIMITER_OPTION = 0x142;
constexpr int BANK_SELECT_OPTION = 0x108;
constexpr int TUNING_OPTION = 0x109;
constexpr int KEYMAP_OPTION = 0x10A;
// Music data: stems and note labels beside each file.
constexpr int STEMS_OPTION = 0x150;
constexpr int LABELS_OPTION = 0x151;
constexpr long MAX_JOBS = 64;
// Song control (song_options.cpp).
constexpr int TEMPO_OPTION = 0x120;
constexpr int TRANSPOSE_OPTION = 0x121;
constexpr int LOOP_OPTION = 0x122;
constexpr int LOOP_STYLE_OPTION = 0x123;
constexpr long MIN_PERIOD = 16;  // frames; --period range
constexpr long MAX_PERIOD = 2048;

// The two long options a Linux program is expected to know; the letters stay as they are.
constexpr option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {"live", no_argument, nullptr, LIVE_OPTION},
    {"connect", required_argument, nullptr, CONNECT_OPTION},
    {"preload", no_argument, nullptr, PRELOAD_OPTION},
    {"period", required_argument, nullptr, PERIOD_OPTION},
    {"no-connect", no_argument, nullptr, NO_CONNECT_OPTION},
    {"soundfont", required_argument, nullptr, SOUNDFONT_OPTION},
    {"jobs", required_argument, nullptr, JOBS_OPTION},
    {"stems", required_argument, nullptr, STEMS_OPTION},
    {"labels", no_argument, nullptr, LABELS_OPTION},
    {"bank-select", required_argument, nullptr, BANK_SELECT_OPTION},
    {"tuning", required_argument, nullptr, TUNING_OPTION},
    {"keymap", required_argument, nullptr, KEYMAP_OPTION},
    {"tempo", required_argument, nullptr, TEMPO_OPTION},
    {"transpose", required_argument, nullptr, TRANSPOSE_OPTION},
    {"loop", required_argument, nullptr, LOOP_OPTION},
    {"loop-style", required_argument, nullptr, LOOP_STYLE_OPTION},
    {"font-voices", required_argument, nullptr, FONT_VOICES_OPTION},
    {"interpolation", required_argument, nullptr, INTERPOLATION_OPTION},
    {"reverb", required_argument, nullptr, REVERB_OPTION},
    {"chorus", required_argument, nullptr, CHORUS_OPTION},
    {"limiter", required_argument, nullptr, LIMITER_OPTION},
    {nullptr, 0, nullptr, 0},
};

struct HelpLetter {
  char letter;
  const char* description;
};

constexpr HelpLetter format_letters[] = {
    {'8', "8-bit sample width"},   {'1', "16-bit sample width"},
    {'U', "uLaw encoding"},        {'l', "linear encoding"},
    {'M', "monophonic"},           {'S', "stereo"},
    {'s', "signed output"},        {'u', "unsigned output"},
    {'x', "byte-swapped output"},  {'n', "do not use dynamic priority (nice)"},
};

constexpr HelpLetter interface_letters[] = {
    {'v', "more verbose (cumulative)"},
    {'q', "quieter (cumulative)"},
    {'t', "trace playing"},
};

// The help text after its usage line.
constexpr const char* option_lines[] = {
    "",
    "  Use \"-\" as filename to read a MIDI file from stdin",
    "",
    "Options:",
    "  -o file Output to another file (Use \"-\" for stdout)",
    "  -O mode Select output mode and format (see below for list)",
    "  -s f    Set sampling frequency to f (Hz or kHz)",
    "  -a      Enable the antialiasing filter",
    "  -f      Disable fast decay mode",
    "  -p n    Allow n-voice polyphony",
    "  -A n    Amplify volume by n percent (may cause clipping)",
    "  -C n    Set ratio of sampling and control frequencies",
    "",
    "  -L dir  Append dir to search path",
    "  -c file Read extra configuration file",
    "  -I n    Use program n as the default",
    "  -P file Use patch file for all programs",
    "  -D n    Play drums on channel n",
    "  -Q n    Ignore channel n",
    "  -F      Enable fast panning",
    "  -U      Unload instruments from memory between MIDI files",
    "  --soundfont file",
    "          Play every program and drum note the SoundFont (SF2 or SF3) has;",
    "          the patches fill the rest. Repeatable: a later font wins",
    "  --font-voices n",
    "          Allow n SoundFont voices at once, 16 to 1024 (256): a pool of",
    "          their own beside the -p voices",
    "  --bank-select mode",
    "          What bank select means with a font: auto (by the reset the",
    "          song sends, GS when none), gs, xg or gm2",
    "  --tuning file.scl",
    "          Tune every key by a Scala scale (for patches and fonts)",
    "  --keymap file.kbm",
    "          Map the keys to the scale's degrees by a Scala keyboard mapping",
    "  --interpolation linear|cubic|sinc",
    "          Resample SoundFont voices linearly (the default), with a 4-point",
    "          cubic, or with a 16-tap windowed sinc",
    "",
    "  --jobs n",
    "          Render the songs n at a time, each into its own file in the",
    "          directory -o names (NAME.wav with -Ow, NAME.raw with -Or,",
    "          NAME.flac with -Of, NAME.ogg with -Ov, NAME.opus with -Oo)",
    "  --stems channel|track",
    "          With -o naming a directory: each channel that sounds into a",
    "          file of its own as well, NAME.chNN.EXT (NN from 01) beside",
    "          the mix NAME.EXT, from the same render; the stems add up to",
    "          the mix. By track: NAME.trNN.EXT for each track that sounds",
    "  --labels",
    "          With -o naming a directory: NAME.notes.csv (each note's",
    "          channel, program, key, velocity and frames, as played) and",
    "          NAME.json (how the file was made) beside each file",
    "",
    "  --tempo f       Play at f times the tempo, 0.25..4 (the pitch stays)",
    "  --transpose n   Move the notes n semitones, -24..24 (drums stay)",
    "  --loop n        Play the song's loop section n times in all (1: as",
    "                  written), then the rest of the song",
    "  --loop-style s  Where a song marks its loop: auto (the default: the first",
    "                  of markers, cc118, cc116, cc111 the song has), markers",
    "                  (loopStart/loopEnd), cc111 (111 to the end), cc110 (110 to",
    "                  111), cc116 (116/117), cc118 (118/119), none",
    "",
    "  --reverb on|off|n",
    "  --chorus on|off|n",
    "          Send every voice to the reverb (chorus) by its channel's",
    "          controller 91 (93); n is the return level, 0..127 (64). On for",
    "          songs that play SoundFont voices, off for songs played from",
    "          patches alone (on: their voices send too)",
    "  --limiter on|off",
    "          Limit the mix under full scale (look-ahead 1.5 ms; untouched",
    "          under -1 dBFS). On for songs that play SoundFont voices",
    "",
    "  -i mode Select user interface (see below for list)",
    "  -B n    Set number of buffer fragments",
    "  -h      Display this help message",
    "",
    "Playing live (quavelin --live [source]...):",
    "  --live          Play MIDI events as they come from the sources: `alsa' (the",
    "                  default; sequencer port \"Quavelin MIDI in\"), `jack' (JACK MIDI",
    "                  port quavelin:midi_in), or a path of raw MIDI bytes (a file, FIFO",
    "                  or port device; \"-\" for stdin); stop with Ctrl-C",
    "  --connect C:P   Connect sequencer client C, port P to the input at start",
    "  --preload       Load every configured instrument before playing",
    "  --period n      Frames per period with the ALSA device (128: with the",
    "                  default four buffers 6 to 9 ms); for a MIDI file, render",
    "                  in periods of n frames as live playing does",
    "  --no-connect    Leave the JACK outputs unconnected",
    "",
};

// What the options gather for the start-up steps after parsing.
struct StartupState {
  int error_count;
  int config_read;       // a configuration file was read completely
  int search_dir_given;  // -L was seen
  int resampling_frequency;  // Hz
  int rate_given;            // -s was seen
  const char* output_file;   // -o, or null
  int buffer_fragments;      // -B, or -1
  int interface_given;       // -i was seen
  int live;                  // --live
  int period_given;          // --period
  int jobs;                  // --jobs, or 0
  int stems;                 // --stems channel: 1, --stems track: 2
  int labels;                // --labels
  Synth* synth;              // the program's synthesizer, which the options set up
  LiveSettings live_settings;  // --period, --preload, --connect
  const char* tuning_file;     // --tuning, or null
  const char* keymap_file;     // --keymap, or null
};

// What a number option's text that is no number reads as: every range check
// refuses it with that option's message.
constexpr long NOT_A_NUMBER = LONG_MIN;

// A decimal integer with an optional sign and nothing after it.
long option_number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE) return NOT_A_NUMBER;
  return value;
}

// A rate in Hz, or in kHz when it is at most KHZ_LIMIT or says so: "44100",
// "44.1", "22.05", "44.1k", "44k1", "48k"; rounded to the nearest hertz.
long rate_number(const char* text) {
  const char* at = text;
  const bool negative = *at == '-';
  if (*at == '-' || *at == '+') at++;
  double whole = 0, fraction = 0, scale = 1;
  const char* digits = at;
  for (; *at >= '0' && *at <= '9'; at++) whole = whole * 10 + (*at - '0');
  if (at == digits || whole > 1e9) return NOT_A_NUMBER;
  bool kilo = false;
  if (*at == 'k' || *at == 'K') {
    kilo = true;
    at++;
  }
  if (!kilo && *at == '.') at++;
  if (kilo || at[-1] == '.') {
    for (; *at >= '0' && *at <= '9'; at++) fraction += (*at - '0') * (scale /= 10);
  }
  if (!kilo && (*at == 'k' || *at == 'K')) {
    kilo = true;
    at++;
  }
  if (*at != '\0') return NOT_A_NUMBER;
  double hz = whole + fraction;
  if (kilo || hz <= KHZ_LIMIT) hz *= 1000;
  const long rounded = std::lround(hz);
  return negative ? -rounded : rounded;
}

void copy_patch_name(Settings& settings, const char* name) {
  std::snprintf(settings.default_patch_file, sizeof settings.default_patch_file, "%s", name);
}

void print_letter_lines(const HelpLetter* letters, size_t count) {
  for (size_t i = 0; i < count; i++)
    std::printf("   `%c'    %s\n", letters[i].letter, letters[i].description);
}

int set_resampling_frequency(StartupState& state, const char* text) {
  state.rate_given = 1;
  return check_range(&state.resampling_frequency, rate_number(text), 4000, 65000, "Resampling frequency");
}

void read_config_option(StartupState& state, const char* name) {
  if (read_program_config(state.synth, name) == 0) {
    state.config_read = 1;
  } else {
    state.error_count++;
  }
}

// The two banner lines: the start of the help text, and all that --version prints.
void print_banner() {
  std::printf("Quavelin version %s, a software wavetable synthesizer\n", QUAVELIN_VERSION);
  std::printf("This program comes with no warranty of any kind.\n");
  std::fflush(stdout);
}

int add_connection(LiveSettings& live, const char* address) {
  if (live.connect_count == int(std::size(live.connect))) {
    std::fprintf(stderr, "Too many --connect options\n");
    return -1;
  }
  live.connect[live.connect_count++] = address;
  return 0;
}

// Live playing needs the console (the panel plays files) and, with the ALSA
// device, short periods and few buffers unless -B chose otherwise.
void prepare_live(const StartupState& state) {
  if (current_interface == &panel_interface) current_interface = &console_interface;
  OutputMode* mode = synth_output_of(state.synth)->current_output;
  if (state.buffer_fragments < 0) mode->buffer_fragments = LIVE_DEFAULT_BUFFERS;
  mode->period_frames = state.live_settings.period;
}

int set_interpolation(Settings& settings, const char* name) {
  const int method = interpolation_method(name);
  if (method < 0) {
    std::fprintf(stderr, "Interpolation must be linear, cubic or sinc\n");
    return -1;
  }
  settings.interpolation = method;
  return 0;
}

// --reverb, --chorus and --limiter.
int apply_effect_option(Settings& settings, int option, const char* argument) {
  int* mode = option == REVERB_OPTION ? &settings.reverb : option == CHORUS_OPTION ? &settings.chorus : &settings.limiter;
  int* level = option == REVERB_OPTION ? &settings.reverb_level
               : option == CHORUS_OPTION ? &settings.chorus_level : nullptr;
  if (parse_effect_switch(argument, mode, level) == 0) return 0;
  const char* name = option == REVERB_OPTION ? "reverb" : option == CHORUS_OPTION ? "chorus" : "limiter";
  std::fprintf(stderr, "--%s takes %s, not `%s'\n", name, level ? "on, off or a level 0..127" : "on or off",
               argument);
  return -1;
}

// Handles one option at once; returns -1 when it failed, 1 after -h or --version, else 0.
int apply_option(StartupState& state, int option, const char* argument) {
  Settings& settings = *synth_settings_of(state.synth);
  switch (option) {
    case 'U': settings.unload_instruments = 1; return 0;
    case 'I':
      return check_range(&settings.default_program, option_number(argument), 0, 127,
                         "Default program");
    case 'P': copy_patch_name(settings, argument); return 0;
    case 'L':
      prepend_search_dir(synth_files_of(state.synth), argument);
      state.search_dir_given = 1;
      return 0;
    case 'c': read_config_option(state, argument); return 0;  // counts its own error
    case 'A':
      return check_range(&settings.amplification, option_number(argument), 1, MAX_AMPLIFICATION,
                         "Amplification");
    case 'C':
      return check_range(&settings.control_ratio, option_number(argument), 1, 255, "Control ratio");
    case 'a': settings.antialiasing = 1; return 0;
    case 'p':
      return check_range(&settings.polyphony, option_number(argument), 1, MAX_POLYPHONY, "Polyphony");
    case 'f': settings.fast_decay = !settings.fast_decay; return 0;
    case 'o': state.output_file = argument; return 0;
    case 'O': return select_output_mode(state.synth, argument) ? -1 : 0;
    case 's': return set_resampling_frequency(state, argument);
    case 'Q':
      return apply_channel_option(&settings.quiet_channels, option_number(argument), "Quiet channel");
    case 'F': settings.fast_panning = 1; return 0;
    case 'D':
      settings.drum_channels_chosen = true;
      return apply_channel_option(&settings.drum_channels, option_number(argument), "Drum channel");
    case 'h': print_usage(); return 1;
    case VERSION_OPTION: print_banner(); return 1;
    case LIVE_OPTION: state.live = 1; return 0;
    case CONNECT_OPTION: return add_connection(state.live_settings, argument);
    case PRELOAD_OPTION: state.live_settings.preload = 1; return 0;
    case PERIOD_OPTION:
      state.period_given = 1;
      return check_range(&state.live_settings.period, option_number(argument), MIN_PERIOD, MAX_PERIOD, "Period");
    case NO_CONNECT_OPTION: jack_auto_connect = 0; return 0;
    case JOBS_OPTION: return check_range(&state.jobs, option_number(argument), 1, MAX_JOBS, "Jobs");
    case STEMS_OPTION:
      if (std::strcmp(argument, "channel") == 0 || std::strcmp(argument, "track") == 0) {
        state.stems = argument[0] == 't' ? 2 : 1;
        return 0;
      }
      std::fprintf(stderr, "--stems takes `channel' or `track'\n");
      return -1;
    case LABELS_OPTION: state.labels = 1; return 0;
    case TEMPO_OPTION: return apply_tempo_option(*synth_engine_of(state.synth), argument);
    case TRANSPOSE_OPTION: return apply_transpose_option(*synth_engine_of(state.synth), option_number(argument));
    case LOOP_OPTION: return apply_loop_option(*synth_engine_of(state.synth), option_number(argument));
    case LOOP_STYLE_OPTION: return apply_loop_style_option(*synth_engine_of(state.synth), argument);
    case INTERPOLATION_OPTION: return set_interpolation(settings, argument);
    case FONT_VOICES_OPTION:
      return check_range(&settings.font_voices, option_number(argument), MIN_FONT_VOICES, MAX_FONT_VOICES,
                         "Font voices");
    case SOUNDFONT_OPTION: name_soundfont(synth_banks_of(state.synth), argument, FONT_FROM_COMMAND_LINE); return 0;
    case REVERB_OPTION:
    case CHORUS_OPTION:
    case LIMITER_OPTION: return apply_effect_option(settings, option, argument);
    case BANK_SELECT_OPTION: {
      const int mode = bank_select_mode_named(argument);
      if (mode < 0) {
        std::fprintf(stderr, "Bank select mode %s is none of auto, gs, xg and gm2\n", argument);
        return -1;
      }
      settings.bank_select = mode;
      return 0;
    }
    case TUNING_OPTION: state.tuning_file = argument; return 0;
    case KEYMAP_OPTION: state.keymap_file = argument; return 0;
    case 'i':
      state.interface_given = 1;
      return select_interface(argument) ? -1 : 0;
    case 'B':
      return check_range(&state.buffer_fragments, option_number(argument), 0, 100,
                         "Buffer fragments");
    default: return -1;  // unknown letter or missing argument, reported by getopt
  }
}

// --tuning and --keymap, once every option is read (they may come in either order).
void load_tuning(StartupState& state) {
  if (state.keymap_file && !state.tuning_file) {
    std::fprintf(stderr, "--keymap needs --tuning\n");
    state.error_count++;
    return;
  }
  if (!state.tuning_file) return;
  Settings& settings = *synth_settings_of(state.synth);
  if (read_scala_tuning(state.tuning_file, state.keymap_file, settings.tuning_cents, nullptr) != 0) {
    state.error_count++;
    return;
  }
  settings.tuning_given = 1;
}

// Parses every option in command-line order; returns 1 when -h, --help or
// --version ended the program.
int parse_options(StartupState& state, int argc, char** argv) {
  optind = 0;  // a full restart of getopt, permuting as it does by default
  int option;
  while ((option = getopt_long(argc, argv, OPTION_STRING, long_options, nullptr)) != -1) {
    int result = apply_option(state, option, optarg);
    if (result == 1) return 1;
    if (result < 0) state.error_count++;
  }
  return 0;
}

// Without any configuration file read, a -L may have made the default one reachable.
void check_configuration(StartupState& state) {
  if (state.config_read) return;
  if (state.search_dir_given && read_program_config(state.synth, DEFAULT_CONFIG) == 0) return;
  state.error_count++;
}

const char* base_name(const char* path) {
  if (!path) return "quavelin";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool writes_a_file(const OutputMode* mode) { return batch_file_extension(mode->letter) != nullptr; }

// "-Ow -o song.flac": a compressed file mode chosen by the name's ending takes
// the WAVE mode's place, with the rate and format letters it was given.
void choose_mode_by_file_name(Synth* synth) {
  const OutputMode* given = synth_output_of(synth)->current_output;
  if (given != &wave_output) return;
  OutputMode* chosen = compressed_mode_for_name(given->file_name);
  if (!chosen) return;
  chosen->file_name = given->file_name;
  chosen->sample_rate = given->sample_rate;
  chosen->format = given->format;
  select_synth_output(synth, chosen);
}

// A file render that failed before any audio (songs were tried and none
// could play) leaves no file that looks like a render; a pipe or device named
// by -o stays, as does the empty file of a run that played nothing by choice
// (a panel closed, a stop).
void remove_output_without_audio(const OutputState& output, EngineState& engine) {
  const OutputMode* mode = output.current_output;
  struct stat status;
  if (output.frames_written != 0 || failed_song_count(engine) == 0 || stop_signal() != 0) return;
  if (!writes_a_file(mode) || std::strcmp(mode->file_name, "-") == 0) return;
  if (stat(mode->file_name, &status) == 0 && S_ISREG(status.st_mode)) unlink(mode->file_name);
}

// Without -s: what the mode and the way of playing want.
int32_t default_rate(const StartupState& state, const OutputMode* mode) {
  if (mode->letter == opus_output.letter) return OPUS_DEFAULT_RATE;
  if (state.live) return LIVE_DEFAULT_RATE;
  return DEFAULT_RESAMPLING_FREQUENCY;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether a MIDI file name, found as the player would find it (as given, then
// along the search path), is the given file.
bool midi_name_is_file(const FileState& files, const struct stat& file, const char* name) {
  struct stat found;
  if (stat(name, &found) == 0) return same_file(found, file);
  if (name[0] == '/') return false;
  char path[NAME_BUFFER_SIZE];
  for (SearchPathEntry* entry = files.search_path; entry; entry = entry->next) {
    int written = std::snprintf(path, sizeof path, "%s/%s", entry->directory, name);
    if (written < 0 || written >= NAME_BUFFER_SIZE || stat(path, &found) != 0) continue;
    return same_file(found, file);
  }
  return false;
}

// A file output opened for writing would truncate a MIDI file it is the same
// file as (under any name, or as standard input for "-") before the song is
// read. Returns 0, or -1 after naming both.
int check_output_is_no_input(Synth* synth, int count, char** names) {
  const OutputMode* mode = synth_output_of(synth)->current_output;
  if (!writes_a_file(mode) || std::strcmp(mode->file_name, "-") == 0) return 0;
  struct stat output;
  if (stat(mode->file_name, &output) != 0) return 0;  // a new file overwrites nothing
  for (int i = 0; i < count; i++) {
    struct stat input;
    bool same = std::strcmp(names[i], "-") == 0
                    ? fstat(STDIN_FILENO, &input) == 0 && same_file(input, output)
                    : midi_name_is_file(*synth_files_of(synth), output, names[i]);
    if (!same) continue;
    std::fprintf(stderr, "Output file %s is the MIDI file %s\n", mode->file_name, names[i]);
    return -1;
  }
  return 0;
}

}  // namespace

void print_usage() {
  print_banner();
  std::printf("\nUsage:\n  %s [options] filename [...]\n", program_name);
  for (const char* line : option_lines) std::printf("%s\n", line);
  std::printf("Available output modes (-O option):\n\n");
  for (OutputMode* const* mode = output_mode_list; *mode; mode++)
    std::printf("  -O%c     %s\n", (*mode)->letter, (*mode)->description);
  std::printf("\nOutput format options (append to -O? option):\n\n");
  print_letter_lines(format_letters, std::size(format_letters));
  std::printf("\nAvailable interfaces (-i option):\n\n");
  for (InterfaceMode* const* mode = interface_list; *mode; mode++)
    std::printf("  -i%c     %s\n", (*mode)->letter, (*mode)->name);
  std::printf("\nInterface options (append to -i? option):\n\n");
  print_letter_lines(interface_letters, std::size(interface_letters));
  std::printf("\n");
  std::fflush(stdout);
}

int check_range(int* destination, long value, long low, long high, const char* label) {
  if (value < low || value > high) {
    std::fprintf(stderr, "%s must be between %ld and %ld\n", label, low, high);
    return -1;
  }
  *destination = int(value);
  return 0;
}

int apply_channel_option(uint32_t* mask, long value, const char* label) {
  if (value == 0) {
    *mask = 0;
  } else if (value >= 1 && value <= 16) {
    *mask |= 1u << (value - 1);
  } else if (value >= -16 && value <= -1) {
    *mask &= ~(1u << (-value - 1));
  } else {
    std::fprintf(stderr, "%s must be between 1 and 16, or between -1 and -16, or 0\n", label);
    return -1;
  }
  return 0;
}

int select_output_mode(Synth* synth, const char* text) {
  OutputMode* chosen = nullptr;
  for (OutputMode* const* mode = output_mode_list; *mode && !chosen; mode++)
    if ((*mode)->letter == text[0]) chosen = *mode;
  if (!chosen) {
    std::fprintf(stderr, "Playmode `%c' is not compiled in.\n", text[0]);
    return 1;
  }
  select_synth_output(synth, chosen);
  for (const char* letter = text + 1; *letter; letter++) {
    if (apply_format_letter(chosen, *letter) != 0) {
      std::fprintf(stderr, "Unknown format modifier `%c'\n", *letter);
      return 1;
    }
  }
  return 0;
}

int select_interface(const char* text) {
  InterfaceMode* chosen = nullptr;
  for (InterfaceMode* const* mode = interface_list; *mode && !chosen; mode++)
    if ((*mode)->letter == text[0]) chosen = *mode;
  if (!chosen) {
    std::fprintf(stderr, "Interface `%c' is not compiled in.\n", text[0]);
    return 1;
  }
  current_interface = chosen;
  for (const char* letter = text + 1; *letter; letter++) {
    switch (*letter) {
      case 'v': chosen->verbosity++; break;
      case 'q': chosen->verbosity--; break;
      case 't': chosen->trace_playing = !chosen->trace_playing; break;
      default:
        std::fprintf(stderr, "Unknown interface option `%c'\n", *letter);
        return 1;
    }
  }
  return 0;
}

// The default interface with no display to open on (over ssh, in a script)
// gives way to the console; one that was asked for with -i does not.
int start_interface(const StartupState& state, int using_stdin, int using_stdout) {
  EngineState& engine = *synth_engine_of(state.synth);
  const int result = current_interface->start(engine, using_stdin, using_stdout);
  if (result != INTERFACE_NO_DISPLAY) return result;
  if (state.interface_given) {
    std::fprintf(stderr, "No display found, -id plays in the terminal\n");
    return result;
  }
  current_interface = &console_interface;
  if (current_interface->start(engine, using_stdin, using_stdout) != 0) return -1;
  message(engine_messages(engine), MSG_INFO, LVL_NORMAL, "No display found, playing in the terminal");
  return 0;
}

namespace {

bool names_directory(const char* path) {
  struct stat status;
  return path && stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// The directory and those above it, made where they are missing; 0, or -1
// after saying why.
int make_directory(const char* path) {
  std::string partial;
  for (const char* at = path; *at; at++) {
    partial += *at;
    if (at[1] != '/' && at[1] != '\0') continue;
    if (names_directory(partial.c_str())) continue;
    if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "%s: %s\n", partial.c_str(), std::strerror(errno));
      return -1;
    }
  }
  if (names_directory(path)) return 0;
  std::fprintf(stderr, "%s: %s\n", path, std::strerror(ENOTDIR));
  return -1;
}

// --jobs: the songs into files of their own, messages on the console.
int run_batch(const StartupState& state, int count, char** songs) {
  const char letter = synth_output_of(state.synth)->current_output->letter;
  if (!batch_file_extension(letter) || !state.output_file) {
    std::fprintf(stderr, "%s needs a file mode (-Ow, -Or, -Of, -Ov, -Oo) and -o naming a directory\n",
                 state.jobs != 0 ? "--jobs" : state.stems != 0 ? "--stems" : "--labels");
    return EXIT_ERROR;
  }
  if (make_directory(state.output_file) != 0) return EXIT_OUTPUT_FAILURE;
  EngineState& engine = *synth_engine_of(state.synth);
  current_interface = &console_interface;
  current_interface->start(engine, 0, 0);  // messages on standard output, as for one song
  derive_control_ratio(engine);
  catch_stop_signals();
  const BatchFiles files{state.stems != 0, state.stems == 2, state.labels != 0};
  const int status = render_batch(state.synth, state.jobs != 0 ? state.jobs : 1, state.output_file,
                                  state.period_given ? state.live_settings.period : 0, count, songs, files);
  release_stop_signals();
  current_interface->stop();
  return status;
}

}  // namespace

namespace {

// QUAVELIN_KERNELS limits the voice kernel sets the program picks from (to
// measure or compare them); every set gives the same samples. -1 for a name
// it does not know.
int apply_kernel_limit() {
  const char* name = std::getenv("QUAVELIN_KERNELS");
  if (!name || !*name) return 0;
  if (limit_voice_kernels(name) == 0) return 0;
  std::fprintf(stderr, "QUAVELIN_KERNELS must be portable, sse2, sse41, avx2 or avx512\n");
  return -1;
}

}  // namespace

int quavelin_main(Synth* synth, int argc, char** argv) {
  // The shell has already expanded wildcards in the argument vector.
  program_name = base_name(argc > 0 ? argv[0] : nullptr);
  EngineState& engine = *synth_engine_of(synth);
  OutputState& output = *synth_output_of(synth);
  connect_current_interface();
  StartupState state = {0, 0, 0, DEFAULT_RESAMPLING_FREQUENCY, 0, nullptr, -1, 0, 0, 0, 0, 0, 0, synth, {},
                        nullptr, nullptr};
  state.config_read = read_program_config(synth, DEFAULT_CONFIG) == 0;

  if (parse_options(state, argc, argv) == 1) return 0;
  if (apply_kernel_limit() != 0) state.error_count++;
  load_tuning(state);
  check_configuration(state);
  if (state.error_count != 0) {
    std::fprintf(stderr, "Try %s -h for help\n", program_name);
    return EXIT_ERROR;
  }

  int using_stdout = 0;
  output.current_output->sample_rate = state.resampling_frequency;
  if (state.output_file) {
    output.current_output->file_name = state.output_file;
    using_stdout = std::strcmp(state.output_file, "-") == 0;
  }
  if (state.buffer_fragments >= 0) output.current_output->buffer_fragments = state.buffer_fragments;
  choose_mode_by_file_name(synth);
  if (!state.rate_given) output.current_output->sample_rate = default_rate(state, output.current_output);
  if (!state.interface_given && argc > optind && writes_a_file(output.current_output))
    current_interface = &console_interface;  // a file render needs no window to wait on
  if (state.live) prepare_live(state);
  if (!state.live && state.period_given) set_song_render_period(engine, state.live_settings.period);

  if (state.jobs != 0 || state.stems != 0 || state.labels != 0) return run_batch(state, argc - optind, argv + optind);

  int using_stdin = 0;
  for (int i = optind; i < argc; i++)
    if (std::strcmp(argv[i], "-") == 0) using_stdin = 1;

  if (start_interface(state, using_stdin, using_stdout) != 0) {
    std::fprintf(stderr, "Couldn't open %s\n", current_interface->name);
    return 3;
  }
  connect_interface_to(engine);
  const int checked = state.live ? 0 : check_output_is_no_input(synth, argc - optind, argv + optind);
  if (checked != 0 || output.current_output->open(output.current_output) < 0) {
    std::fprintf(stderr, "Couldn't open %s\n", output.current_output->description);
    current_interface->stop();
    return EXIT_OUTPUT_FAILURE;
  }
  catch_stop_signals();
  prepare_synth(engine);
  // A font that fails leaves its programs to the patches.
  open_named_soundfonts(synth_banks_of(synth), loading_of(engine));

  int live_result = 0;
  if (state.live) {
    live_result = run_live(engine, state.live_settings, argc - optind, argv + optind);
  } else {
    current_interface->run_playlist(engine, argc - optind, argv + optind);
  }

  output.current_output->close(output.current_output);
  remove_output_without_audio(output, engine);
  current_interface->stop();
  release_stop_signals();
  if (state.live && live_result != 0) return EXIT_SOURCE_FAILURE;
  // A stop is how live playing ends: a normal end.
  if (stop_signal() != 0 && !state.live) return EXIT_SIGNAL_BASE + stop_signal();
  if (output_write_error(output) != 0) return EXIT_OUTPUT_FAILURE;
  return failed_song_count(engine) != 0 ? EXIT_ERROR : 0;
}
