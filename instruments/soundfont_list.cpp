// The program's fonts: the names given on the command line and in the
// configuration, the fonts read from them, the tone banks and drum sets they
// define, and the choice between a font preset and a patch for each note.
#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/files.h"
#include "instruments/soundfont_internal.h"
#include "base/message.h"
#include "base/settings.h"

struct NamedFont {
  std::string name;
  FontOrigin origin;
  bool tried;       // open_named_soundfonts has looked for it
  bool borrowed;    // font belongs to an earlier entry naming the same file
  SoundFont* font;  // null until read, or when it could not be
  dev_t device;     // the file read, to know it under another name
  ino_t inode;
  std::vector<uint8_t> bytes;  // a font given in memory, until it is read (then the font's)
  bool in_memory;
};

struct FontListState {
  // In the order named; later entries win over earlier ones of the same origin.
  std::vector<NamedFont> named_fonts;
  // Notes the current song plays, by slot (kind, bank, slot packed by slot_key).
  std::map<int, NoteSet> marked_notes;
};

namespace {

std::vector<NamedFont>& named_fonts(BankState* banks) { return banks->fonts->named_fonts; }
std::map<int, NoteSet>& marked_notes(BankState* banks) { return banks->fonts->marked_notes; }

int slot_key(BankKind kind, int bank, int slot) { return (int(kind) * BANK_COUNT + bank) * BANK_SLOTS + slot; }

// The preset of a font that has the slot: the program of a tone bank, or the
// note of a drum set (bank 128, preset = drum set number).
const SfPreset* preset_for(const SoundFont* font, BankKind kind, int bank, int slot) {
  if (kind == TONE_BANK) return soundfont_find_preset(font, bank, slot);
  const SfPreset* preset = soundfont_find_preset(font, SF_DRUM_BANK, bank);
  return soundfont_preset_has_key(font, preset, slot) ? preset : nullptr;
}

FontChoice latest_with(BankState* banks, FontOrigin origin, BankKind kind, int bank, int slot) {
  for (auto it = named_fonts(banks).rbegin(); it != named_fonts(banks).rend(); ++it) {
    if (it->origin != origin || !it->font) continue;
    if (const SfPreset* preset = preset_for(it->font, kind, bank, slot)) return {it->font, preset};
  }
  return {nullptr, nullptr};
}

bool patch_mapped(BankState* banks, BankKind kind, int bank, int slot) {
  const BankTable* table = (kind == TONE_BANK ? banks->tone_bank_list : banks->drum_set_list)[bank];
  return table && table->entry[slot].patch_name && !table->entry[slot].patch_unreadable;
}

void define_font_banks(BankState* banks, const SoundFont* font) {
  for (const SfPreset& preset : font->presets) {
    if (preset.bank < BANK_COUNT) define_bank(banks, TONE_BANK, preset.bank);
    if (preset.bank == SF_DRUM_BANK && preset.program < BANK_COUNT)
      define_bank(banks, DRUM_SET, preset.program);
  }
}

// Stereo halves (left or right samples) whose link does not name their other
// half linking back: notes play the samples their zones name, so these are
// only counted, for the font's line at -v.
size_t unmatched_stereo_links(const SoundFont* font) {
  const size_t count = font->samples.size();
  size_t unmatched = 0;
  for (size_t i = 0; i < count; i++) {
    const SfSample& sample = font->samples[i];
    const uint16_t side = sample.type & (SF_SAMPLE_LEFT | SF_SAMPLE_RIGHT);
    if (side == 0) continue;
    const uint16_t other = side == SF_SAMPLE_LEFT ? SF_SAMPLE_RIGHT : SF_SAMPLE_LEFT;
    const bool matched = sample.link != i && sample.link < count && (font->samples[sample.link].type & other) &&
                         font->samples[sample.link].link == i;
    if (!matched) unmatched++;
  }
  return unmatched;
}

// The General MIDI drum channel alone, for songs played from a font.
constexpr uint32_t GENERAL_MIDI_DRUM_CHANNELS = 1u << 9;

// The first existing file the name stands for, as given and then along the
// search path (where opening looks), when it is not a regular file: opening a
// FIFO waits for a writer, and a device may never end. Empty otherwise.
std::string irregular_file_named(const FileState* files, const std::string& name) {
  std::vector<std::string> candidates = {name};
  if (name[0] != '/')
    for (const SearchPathEntry* entry = files->search_path; entry; entry = entry->next) {
      std::string directory = entry->directory;
      if (!directory.empty() && directory.back() != '/') directory += '/';
      candidates.push_back(directory + name);
    }
  for (const std::string& path : candidates) {
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0) continue;
    return S_ISREG(status.st_mode) ? std::string() : path;
  }
  return {};
}

// Fonts are made for General MIDI songs, whose drums are on channel 10 only.
void take_font(BankState* banks, const InstrumentLoading& loading, NamedFont& named, const char* shown) {
  message(banks->messages, MSG_INFO, LVL_NOISY, "SoundFont %s: %s, %zu presets, %zu samples", shown,
          named.font->name.c_str(), named.font->presets.size(), named.font->samples.size());
  if (const size_t unmatched = unmatched_stereo_links(named.font))
    message(banks->messages, MSG_INFO, LVL_NOISY,
            "SoundFont %s: stereo samples without a matching partner: %zu", shown, unmatched);
  Settings* settings = loading.settings;
  if (!settings->drum_channels_chosen) settings->drum_channels = GENERAL_MIDI_DRUM_CHANNELS;
  define_font_banks(banks, named.font);
}

// A font given in memory: read from its bytes, which it keeps.
int read_font_bytes(BankState* banks, const InstrumentLoading& loading, NamedFont& named) {
  named.font = soundfont_open_bytes(named.name.c_str(), std::move(named.bytes), banks->messages);
  named.bytes = {};
  if (!named.font) return -1;
  take_font(banks, loading, named, named.name.c_str());
  return 0;
}

// Finds and reads one named font; 0, or -1 when a command-line font failed.
int read_named(BankState* banks, const InstrumentLoading& loading, NamedFont& named) {
  if (named.font && !named.borrowed) {  // read before its banks ran out of memory
    define_font_banks(banks, named.font);
    return 0;
  }
  if (named.in_memory) return read_font_bytes(banks, loading, named);
  bool from_config = named.origin == FONT_FROM_CONFIG;
  const std::string irregular = irregular_file_named(loading.files, named.name);
  if (!irregular.empty()) {
    message(banks->messages, MSG_ERROR, LVL_NORMAL, "%s: not a regular file", irregular.c_str());
    return from_config ? 0 : -1;
  }
  InputStream* found = locate_and_open(loading.files, named.name.c_str(), 0, from_config ? 0 : 2);
  if (!found) {
    if (from_config)
      message(banks->messages, MSG_INFO, LVL_NOISY, "SoundFont %s not found: its presets are not used",
              named.name.c_str());
    return from_config ? 0 : -1;
  }
  std::string path = loading.files->last_opened_name;
  close_input(found);
  struct stat status = {};
  if (stat(path.c_str(), &status) == 0) {
    named.device = status.st_dev;
    named.inode = status.st_ino;
    // A file named twice (the configured default font named on the command
    // line too) is read once; the later name decides only its precedence.
    for (NamedFont& other : named_fonts(banks)) {
      if (&other == &named || !other.font || other.device != status.st_dev ||
          other.inode != status.st_ino)
        continue;
      named.font = other.font;
      named.borrowed = true;
      return 0;
    }
  }
  named.font = soundfont_open(path.c_str(), banks->messages);
  if (!named.font) return from_config ? 0 : -1;
  take_font(banks, loading, named, path.c_str());
  return 0;
}

// The font is tried once, unless its reading ran out of memory (and threw):
// then a later call reads it again.
int open_named(BankState* banks, const InstrumentLoading& loading, NamedFont& named) {
  const int result = read_named(banks, loading, named);
  named.tried = true;
  return result;
}

}  // namespace

void name_soundfont(BankState* banks, const char* name, FontOrigin origin) {
  if (!name || !*name) return;
  named_fonts(banks).push_back({name, origin, false, false, nullptr, 0, 0, {}, false});
}

void name_soundfont_bytes(BankState* banks, const char* name, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  named_fonts(banks).push_back(
      {name, FONT_FROM_COMMAND_LINE, false, false, nullptr, 0, 0, std::vector<uint8_t>(bytes, bytes + size), true});
}

int open_named_soundfonts(BankState* banks, const InstrumentLoading& loading) {
  int failures = 0;
  for (NamedFont& named : named_fonts(banks))
    if (!named.tried && open_named(banks, loading, named) != 0) failures++;
  return failures;
}

bool soundfonts_in_use(const BankState* banks) {
  if (!banks || !banks->fonts) return false;  // a reader without banks (tests)
  for (const NamedFont& named : banks->fonts->named_fonts)
    if (named.font) return true;
  return false;
}

void reset_soundfonts(BankState* banks) {
  for (NamedFont& named : named_fonts(banks))
    if (!named.borrowed) soundfont_close(named.font);
  named_fonts(banks).clear();
}

void unload_font_samples(BankState* banks) {
  for (NamedFont& named : named_fonts(banks))
    if (!named.borrowed) soundfont_unload_samples(named.font);
}

FontChoice soundfont_for_slot(BankState* banks, BankKind kind, int bank, int slot, bool* patch) {
  *patch = false;
  if (bank < 0 || bank >= BANK_COUNT || slot < 0 || slot >= BANK_SLOTS) return {nullptr, nullptr};
  FontChoice choice = latest_with(banks, FONT_FROM_COMMAND_LINE, kind, bank, slot);
  if (choice.font) return choice;
  if (patch_mapped(banks, kind, bank, slot)) {
    *patch = true;
    return choice;
  }
  return latest_with(banks, FONT_FROM_CONFIG, kind, bank, slot);
}

FontChoice soundfont_for_note(BankState* banks, BankKind kind, int bank, int slot) {
  if (named_fonts(banks).empty() || bank < 0 || bank >= BANK_COUNT) return {nullptr, nullptr};
  bool patch = false;
  FontChoice choice = soundfont_for_slot(banks, kind, bank, slot, &patch);
  if (choice.font || patch || bank == 0) return choice;
  return soundfont_for_slot(banks, kind, 0, slot, &patch);
}

bool NoteSet::has(int key_low, int key_high, int velocity_low, int velocity_high) const {
  std::array<uint64_t, 2> wanted = {0, 0};
  for (int v = std::max(velocity_low, 0); v <= std::min(velocity_high, 127); v++)
    wanted[v >> 6] |= uint64_t{1} << (v & 63);
  for (int k = std::max(key_low, 0); k <= std::min(key_high, 127); k++)
    if ((velocities[k][0] & wanted[0]) | (velocities[k][1] & wanted[1])) return true;
  return false;
}

void mark_font_note(BankState* banks, BankKind kind, int bank, int slot, int key, int velocity) {
  if (banks->fonts->named_fonts.empty()) return;
  if (bank < 0 || bank >= BANK_COUNT || slot < 0 || slot >= BANK_SLOTS) return;
  if (key < 0 || key > 127 || velocity < 0 || velocity > 127) return;
  NoteSet& notes = banks->fonts->marked_notes[slot_key(kind, bank, slot)];
  notes.velocities[key][velocity >> 6] |= uint64_t{1} << (velocity & 63);
}

void carry_font_notes(BankState* banks, BankKind kind, int bank, int slot) {
  auto from = marked_notes(banks).find(slot_key(kind, bank, slot));
  if (from == marked_notes(banks).end() || bank == 0) return;
  NoteSet& to = marked_notes(banks)[slot_key(kind, 0, slot)];
  for (int k = 0; k < 128; k++)
    for (int half = 0; half < 2; half++) to.velocities[k][half] |= from->second.velocities[k][half];
}

void forget_font_notes(BankState* banks) { marked_notes(banks).clear(); }

namespace {

// "Loading instrument" at -idv, once per preset until its samples are unloaded.
void announce_preset(FontChoice choice) {
  SoundFont* font = choice.font;
  size_t index = size_t(choice.preset - font->presets.data());
  if (font->data->preset_announced[index]) return;
  font->data->preset_announced[index] = true;
  message(font->messages, MSG_INFO, LVL_NOISY, "Loading instrument %s: %s (bank %d, program %d)",
          font->path.c_str(), choice.preset->name.c_str(), choice.preset->bank, choice.preset->program);
}

}  // namespace

int load_whole_font_preset(FontChoice choice) {
  if (!choice.font || !choice.preset) return -1;
  announce_preset(choice);
  return soundfont_load_preset(choice.font, choice.preset);
}

int load_font_slot(BankState* banks, BankKind kind, int bank, int slot, FontChoice choice) {
  SoundFont* font = choice.font;
  announce_preset(choice);
  auto notes = marked_notes(banks).find(slot_key(kind, bank, slot));
  if (notes != marked_notes(banks).end())
    return soundfont_load_preset_notes(font, choice.preset, notes->second);
  if (kind == DRUM_SET) return soundfont_load_preset_keys(font, choice.preset, slot, slot);
  return soundfont_load_preset(font, choice.preset);
}

void copy_font_names(BankState* banks, const FontListState* from) {
  reset_soundfonts(banks);
  for (const NamedFont& named : from->named_fonts) name_soundfont(banks, named.name.c_str(), named.origin);
}

FontListState* new_font_list() { return new (std::nothrow) FontListState; }
void delete_font_list(FontListState* fonts) { delete fonts; }

int read_soundfonts(const BankState* banks, const SoundFont** fonts, int max) {
  if (!banks || !banks->fonts) return 0;
  int count = 0;
  for (const NamedFont& named : banks->fonts->named_fonts) {
    if (!named.font || named.borrowed) continue;
    if (count < max) fonts[count] = named.font;
    count++;
  }
  return count;
}

int read_soundfont_paths(const BankState* banks, const char** paths, int max) {
  if (!banks || !banks->fonts) return 0;
  int count = 0;
  for (const NamedFont& named : banks->fonts->named_fonts) {
    if (!named.font || named.borrowed) continue;
    if (count < max) paths[count] = named.font->path.c_str();
    count++;
  }
  return count;
}
