// Configuration file reader: search directories, the default patch, and the
// patch file and options of each slot of the tone banks and drum sets.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "driver/driver.h"
#include "instruments/instruments.h"
#include "instruments/soundfont.h"
#include "midi/midi.h"

namespace {

constexpr int LINE_BUFFER_SIZE = 1024;  // 1023 bytes of a line and a zero; longer lines are skipped
constexpr int MAX_WORDS = 10;           // words after these are ignored
constexpr int MAX_PROGRAM = 127;
constexpr unsigned char IGNORED_LINE_MARK = 0x16;

// One file being read.
struct ConfigReader {
  ConfigLoad* load;  // the reading it is part of
  const char* name;  // as given to load_config, for messages
  int line;          // reads so far; the first line is 1
  BankTable* table;  // current tone bank or drum set, null until one is named
};

struct Words {
  int count;
  char* word[MAX_WORDS];
};

// Prints "name: line n: " and the message, and returns -1 so that reading stops.
[[gnu::format(printf, 2, 3)]] int line_error(const ConfigReader& reader, const char* format, ...) {
  std::fprintf(stderr, "%s: line %d: ", reader.name, reader.line);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  return -1;
}

// Reads up to a line feed (kept) or 1023 bytes; returns the bytes read, 0 at the end.
size_t read_line(InputStream* stream, char* line) {
  size_t length = 0;
  while (length < size_t(LINE_BUFFER_SIZE - 1)) {
    if (read_input(stream, line + length, 1) != 1) break;
    if (line[length++] == '\n') break;
  }
  line[length] = '\0';
  return length;
}

// A full buffer without a line feed may be the start of a line too long to hold.
bool buffer_is_full(const char* line, size_t length) {
  return length == size_t(LINE_BUFFER_SIZE - 1) && line[length - 1] != '\n';
}

// Reads on to the end of the line; false when the stream ended at once (the
// line in the buffer was whole: the file's last, without a line feed).
bool skip_rest_of_line(InputStream* stream) {
  char c;
  bool skipped = false;
  while (read_input(stream, &c, 1) == 1) {
    skipped = true;
    if (c == '\n') break;
  }
  return skipped;
}

bool identify(const char* path, ConfigFile* identity) {
  struct stat status;
  if (stat(path, &status) != 0) return false;
  *identity = {status.st_dev, status.st_ino};
  return true;
}

bool already_being_read(const ConfigLoad& load, const ConfigFile& identity) {
  for (int depth = 0; depth < load.depth; depth++)
    if (load.reading[depth].device == identity.device && load.reading[depth].inode == identity.inode)
      return true;
  return false;
}

bool is_separator(char c) {
  switch (static_cast<unsigned char>(c)) {
    case ' ': case '\t': case '\r': case '\n': case 0xA0: case 0x1A: return true;
    default: return false;
  }
}

// Splits the line in place into at most MAX_WORDS words.
Words split_words(char* line) {
  Words words = {0, {}};
  char* p = line;
  while (words.count < MAX_WORDS) {
    while (*p && is_separator(*p)) p++;
    if (!*p) break;
    words.word[words.count++] = p;
    while (*p && !is_separator(*p)) p++;
    if (*p) *p++ = '\0';
  }
  return words;
}

bool starts_with_digit(const char* text) {
  return std::isdigit(static_cast<unsigned char>(text[0])) != 0;
}

// Decimal integer from the start of the text; no number reads as 0.
long number_in(const char* text) { return std::strtol(text, nullptr, 10); }

int directory_directive(const ConfigReader& reader, const Words& words) {
  if (words.count < 2) return line_error(reader, "No directory given\n");
  for (int i = 1; i < words.count; i++) prepend_search_dir(reader.load->files, words.word[i]);
  return 0;
}

// A sourced file that fails or stops at an error does not stop this one; a
// loop of sourced files is refused at the line that closes it, which is an
// error of the whole reading (the rest is still read).
int source_directive(const ConfigReader& reader, const Words& words) {
  if (words.count < 2) return line_error(reader, "No file name given\n");
  for (int i = 1; i < words.count; i++) {
    reader.load->depth++;
    const int result = load_config(*reader.load, words.word[i]);
    reader.load->depth--;
    if (result == CONFIG_SOURCE_LOOP) {
      reader.load->failed = true;
      line_error(reader, "Source loop in configuration files: %s is already being read\n", words.word[i]);
    } else if (result == CONFIG_TOO_DEEP) {
      reader.load->failed = true;
      line_error(reader, "Probable source loop in configuration files\n");
      return -1;  // every file of the chain stops here: it is said once
    }
  }
  return 0;
}

int default_directive(const ConfigReader& reader, const Words& words) {
  if (words.count != 2) return line_error(reader, "Must specify exactly one patch name\n");
  Settings* settings = reader.load->settings;
  std::snprintf(settings->default_patch_file, sizeof settings->default_patch_file, "%s", words.word[1]);
  return 0;
}

// soundfont FILE: the font fills what the bank and drumset lines leave undefined.
int soundfont_directive(const ConfigReader& reader, const Words& words) {
  if (words.count != 2) return line_error(reader, "Must specify exactly one SoundFont file\n");
  name_soundfont(reader.load->banks, words.word[1], FONT_FROM_CONFIG);
  return 0;
}

// reverb on|off|LEVEL, chorus on|off|LEVEL, limiter on|off: as the options.
int effect_directive(const ConfigReader& reader, const Words& words) {
  Settings& settings = *reader.load->settings;
  const bool limiter = std::strcmp(words.word[0], "limiter") == 0;
  const bool reverb = std::strcmp(words.word[0], "reverb") == 0;
  int* mode = limiter ? &settings.limiter : reverb ? &settings.reverb : &settings.chorus;
  int* level = limiter ? nullptr : reverb ? &settings.reverb_level : &settings.chorus_level;
  if (words.count != 2 || parse_effect_switch(words.word[1], mode, level) != 0)
    return line_error(reader, limiter ? "Must specify on or off\n" : "Must specify on, off or a level 0..127\n");
  return 0;
}

// font-voices N: the SoundFont voices' pool, as --font-voices sets it.
int font_voices_directive(const ConfigReader& reader, const Words& words) {
  if (words.count != 2 || !starts_with_digit(words.word[1])) return line_error(reader, "Must specify one number of voices\n");
  const long n = number_in(words.word[1]);
  if (n < MIN_FONT_VOICES || n > MAX_FONT_VOICES)
    return line_error(reader, "Font voices must be between %d and %d\n", MIN_FONT_VOICES, MAX_FONT_VOICES);
  reader.load->settings->font_voices = int(n);
  return 0;
}

// bankselect MODE: what bank select means while a font plays (--bank-select).
int bank_select_directive(const ConfigReader& reader, const Words& words) {
  const int mode = words.count == 2 ? bank_select_mode_named(words.word[1]) : -1;
  if (mode < 0) return line_error(reader, "Must specify one bank select mode: auto, gs, xg or gm2\n");
  reader.load->settings->bank_select = mode;
  return 0;
}

// tuning FILE.scl [FILE.kbm]: a Scala scale (and keyboard mapping) every key plays (--tuning).
int tuning_directive(const ConfigReader& reader, const Words& words) {
  if (words.count != 2 && words.count != 3) return line_error(reader, "Must specify a scale file and at most one keyboard mapping\n");
  Settings* settings = reader.load->settings;
  if (read_scala_tuning(words.word[1], words.count == 3 ? words.word[2] : nullptr, settings->tuning_cents,
                        nullptr) != 0)
    return line_error(reader, "Can't use the tuning %s\n", words.word[1]);
  settings->tuning_given = 1;
  return 0;
}

// interpolation linear|cubic|sinc: the SoundFont voices' resampling, as --interpolation sets it.
int interpolation_directive(const ConfigReader& reader, const Words& words) {
  const int method = words.count == 2 ? interpolation_method(words.word[1]) : -1;
  if (method < 0) return line_error(reader, "Interpolation must be linear, cubic or sinc\n");
  reader.load->settings->interpolation = method;
  return 0;
}

int table_directive(ConfigReader& reader, const Words& words, BankKind kind) {
  bool drums = kind == DRUM_SET;
  if (words.count < 2)
    return line_error(reader, drums ? "No drum set number given\n" : "No bank number given\n");
  long number = number_in(words.word[1]);
  if (number < 0 || number >= BANK_COUNT)
    return line_error(reader, drums ? "Drum set must be between 0 and 127\n"
                                    : "Tone bank must be between 0 and 127\n");
  reader.table = define_bank(reader.load->banks, kind, int(number));
  return 0;
}

int pan_option(const ConfigReader& reader, BankEntry& slot, const char* value) {
  if (std::strcmp(value, "center") == 0) {
    slot.opt_pan = 64;
  } else if (std::strcmp(value, "left") == 0) {
    slot.opt_pan = 0;
  } else if (std::strcmp(value, "right") == 0) {
    slot.opt_pan = 127;
  } else {
    long number = number_in(value);
    if ((value[0] != '-' && !starts_with_digit(value)) || number < -100 || number > 100)
      return line_error(reader,
                        "panning must be left, right, center, or between -100 and 100\n");
    slot.opt_pan = int32_t((100 * number + 10000) / 157);  // -100..100 onto 0..127
  }
  return 0;
}

int keep_option(const ConfigReader& reader, BankEntry& slot, const char* value) {
  if (std::strcmp(value, "env") == 0) {
    slot.opt_env = 0;
  } else if (std::strcmp(value, "loop") == 0) {
    slot.opt_loop = 0;
  } else {
    return line_error(reader, "keep must be env or loop\n");
  }
  return 0;
}

int strip_option(const ConfigReader& reader, BankEntry& slot, const char* value) {
  if (std::strcmp(value, "env") == 0) {
    slot.opt_env = 1;
  } else if (std::strcmp(value, "loop") == 0) {
    slot.opt_loop = 1;
  } else if (std::strcmp(value, "tail") == 0) {
    slot.opt_tail = 1;
  } else {
    return line_error(reader, "strip must be env, loop, or tail\n");
  }
  return 0;
}

// One option=value word of a program line; splits the word in place.
int patch_option(const ConfigReader& reader, BankEntry& slot, char* word) {
  char* equals = std::strchr(word, '=');
  if (!equals) return line_error(reader, "bad patch option %s\n", word);
  *equals = '\0';
  const char* name = word;
  const char* value = equals + 1;
  long number = number_in(value);
  if (std::strcmp(name, "amp") == 0) {
    if (!starts_with_digit(value) || number > MAX_AMPLIFICATION)
      return line_error(reader, "amplification must be between 0 and %d\n", MAX_AMPLIFICATION);
    slot.opt_amp = int32_t(number);
    return 0;
  }
  if (std::strcmp(name, "note") == 0) {
    if (!starts_with_digit(value) || number > MAX_PROGRAM)
      return line_error(reader, "note must be between 0 and 127\n");
    slot.opt_note = int32_t(number);
    return 0;
  }
  if (std::strcmp(name, "pan") == 0) return pan_option(reader, slot, value);
  if (std::strcmp(name, "keep") == 0) return keep_option(reader, slot, value);
  if (std::strcmp(name, "strip") == 0) return strip_option(reader, slot, value);
  return line_error(reader, "bad patch option %s\n", name);
}

void assign_patch(BankEntry& slot, const char* patch_name) {
  std::free(slot.patch_name);
  slot.patch_name = copy_text(patch_name);
  slot.opt_note = slot.opt_amp = slot.opt_pan = -1;
  slot.opt_loop = slot.opt_env = slot.opt_tail = -1;
}

// program patch-file [option=value ...]; options before a bad one stay stored.
int program_line(const ConfigReader& reader, const Words& words) {
  if (words.count < 2 || !starts_with_digit(words.word[0]))
    return line_error(reader, "syntax error\n");
  long program = number_in(words.word[0]);
  if (program > MAX_PROGRAM) return line_error(reader, "Program must be between 0 and 127\n");
  if (!reader.table)
    return line_error(reader, "Must specify tone bank or drum set before assignment\n");
  BankEntry& slot = reader.table->entry[program];
  assign_patch(slot, words.word[1]);
  for (int i = 2; i < words.count; i++)
    if (patch_option(reader, slot, words.word[i]) != 0) return -1;
  return 0;
}

// 0, or -1 after reporting an error that stops the file.
int read_config_line(ConfigReader& reader, char* line) {
  if (static_cast<unsigned char>(line[0]) == IGNORED_LINE_MARK) return 0;
  Words words = split_words(line);
  if (words.count == 0 || words.word[0][0] == '#') return 0;
  const char* directive = words.word[0];
  if (std::strcmp(directive, "dir") == 0) return directory_directive(reader, words);
  if (std::strcmp(directive, "source") == 0) return source_directive(reader, words);
  if (std::strcmp(directive, "default") == 0) return default_directive(reader, words);
  if (std::strcmp(directive, "drumset") == 0) return table_directive(reader, words, DRUM_SET);
  if (std::strcmp(directive, "bank") == 0) return table_directive(reader, words, TONE_BANK);
  if (std::strcmp(directive, "soundfont") == 0) return soundfont_directive(reader, words);
  if (std::strcmp(directive, "reverb") == 0 || std::strcmp(directive, "chorus") == 0 ||
      std::strcmp(directive, "limiter") == 0)
    return effect_directive(reader, words);
  if (std::strcmp(directive, "font-voices") == 0) return font_voices_directive(reader, words);
  if (std::strcmp(directive, "bankselect") == 0) return bank_select_directive(reader, words);
  if (std::strcmp(directive, "tuning") == 0) return tuning_directive(reader, words);
  if (std::strcmp(directive, "interpolation") == 0) return interpolation_directive(reader, words);
  return program_line(reader, words);
}

}  // namespace

int parse_effect_switch(const char* text, int* mode, int* level) {
  if (std::strcmp(text, "on") == 0 || std::strcmp(text, "off") == 0) {
    *mode = text[1] == 'n' ? 1 : 0;
    return 0;
  }
  if (!level) return -1;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 127) return -1;
  *mode = 1;
  *level = int(value);
  return 0;
}

int load_config(ConfigLoad& load, const char* name) {
  if (load.depth > MAX_SOURCE_DEPTH) return CONFIG_TOO_DEEP;
  InputStream* stream = locate_and_open(load.files, name, 1, 2);
  if (!stream) return -1;
  ConfigFile identity = {};
  if (!identify(load.files->last_opened_name, &identity)) identity = {};  // standard input, or gone
  if (identity.inode != 0 && already_being_read(load, identity)) {
    close_input(stream);
    return CONFIG_SOURCE_LOOP;
  }
  load.reading[load.depth] = identity;

  ConfigReader reader = {&load, name, 0, nullptr};
  char line[LINE_BUFFER_SIZE];
  size_t length;
  while ((length = read_line(stream, line)) > 0) {
    reader.line++;
    // A line that does not fit is reported and skipped whole, never read as
    // two; the reading goes on but fails at its end.
    if (buffer_is_full(line, length) && skip_rest_of_line(stream)) {
      line_error(reader, "line too long\n");
      load.failed = true;
      continue;
    }
    if (read_config_line(reader, line) != 0) {
      close_input(stream);
      return -2;
    }
  }
  int failure = input_error(stream);
  close_input(stream);
  if (failure != 0) {
    std::fprintf(stderr, "Can't read %s: %s\n", name, error_text(failure));
    return -2;
  }
  return load.failed && load.depth == 0 ? -2 : 0;
}
