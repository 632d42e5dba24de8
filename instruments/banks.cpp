// Tone banks and drum sets, lazy instrument loading and the default patch.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "base/files.h"
#include "base/sample_memory.h"
#include "base/settings.h"
#include "instruments/instruments_internal.h"
#include "instruments/soundfont_internal.h"
#include "base/message.h"

namespace {

BankTable** bank_list(BankState* banks, BankKind kind) {
  return kind == TONE_BANK ? banks->tone_bank_list : banks->drum_set_list;
}

BankTable* find_bank(BankState* banks, BankKind kind, int number) {
  if (number < 0 || number >= BANK_COUNT) return nullptr;
  return bank_list(banks, kind)[number];
}

// Words for the messages; the "non-existent" report spells the drum set as one word.
const char* kind_words(BankKind kind) { return kind == TONE_BANK ? "tone bank" : "drum set"; }
const char* kind_word(BankKind kind) { return kind == TONE_BANK ? "tone bank" : "drumset"; }

// Drum set slots default to their own note, with loop and envelope stripped.
int option_or(int32_t option, int fallback) { return option != -1 ? option : fallback; }

PatchInstrument* load_slot(const InstrumentLoading& loading, BankKind kind, int slot,
                           const BankEntry& entry) {
  if (kind == TONE_BANK)
    return read_patch_file(loading, entry.patch_name, entry.opt_pan, entry.opt_amp, entry.opt_note,
                           entry.opt_loop, entry.opt_env, entry.opt_tail);
  return read_patch_file(loading, entry.patch_name, entry.opt_pan, entry.opt_amp,
                         option_or(entry.opt_note, slot), option_or(entry.opt_loop, 1),
                         option_or(entry.opt_env, 1), entry.opt_tail);
}

void release_table(BankTable* table) {
  for (BankEntry& entry : table->entry) {
    if (entry.loaded_instrument != WANTED_MARK) release_instrument(entry.loaded_instrument);
    entry.loaded_instrument = nullptr;
  }
}

void clear_table(BankTable* table) {
  release_table(table);
  for (BankEntry& entry : table->entry) std::free(entry.patch_name);
  std::memset(table, 0, sizeof(BankTable));
}

}  // namespace

BankState* new_bank_state() {
  auto* banks = new (std::nothrow) BankState;
  if (!banks) return nullptr;
  banks->fonts = new_font_list();
  if (!banks->fonts) {
    delete banks;
    return nullptr;
  }
  return banks;
}

void copy_bank_definitions(BankState* banks, const BankState* from) {
  reset_banks(banks);
  for (BankKind kind : {TONE_BANK, DRUM_SET}) {
    BankTable* const* source = kind == TONE_BANK ? from->tone_bank_list : from->drum_set_list;
    for (int bank = 0; bank < BANK_COUNT; bank++) {
      if (!source[bank]) continue;
      BankTable* table = define_bank(banks, kind, bank);
      for (int slot = 0; slot < BANK_SLOTS; slot++) {
        const BankEntry& entry = source[bank]->entry[slot];
        table->entry[slot] = entry;
        table->entry[slot].loaded_instrument = nullptr;
        table->entry[slot].patch_name = entry.patch_name ? copy_text(entry.patch_name) : nullptr;
      }
    }
  }
  copy_font_names(banks, from->fonts);
}

void delete_bank_state(BankState* banks) {
  if (!banks) return;
  reset_banks(banks);
  reset_soundfonts(banks);
  delete_font_list(banks->fonts);
  delete banks;
}

BankTable* define_bank(BankState* banks, BankKind kind, int number) {
  if (number < 0 || number >= BANK_COUNT) return nullptr;
  BankTable** list = bank_list(banks, kind);
  if (!list[number]) {
    list[number] = static_cast<BankTable*>(checked_alloc(sizeof(BankTable)));
    std::memset(list[number], 0, sizeof(BankTable));
  }
  return list[number];
}

// Whether a configured font has the slot, should its patch file not be there.
bool font_could_fill(BankState* banks, BankKind kind, int bank, int slot) {
  if (!soundfonts_in_use(banks)) return false;
  BankEntry& entry = find_bank(banks, kind, bank)->entry[slot];
  const bool was = entry.patch_unreadable;
  entry.patch_unreadable = true;  // as if the patch were not there
  bool patch_first = false;
  const bool filled = soundfont_for_slot(banks, kind, bank, slot, &patch_first).font != nullptr;
  entry.patch_unreadable = was;
  return filled;
}

// A slot whose patch file could not be read is played by a configured font
// that has it, as if no patch were mapped there: true when one does.
bool fill_from_font(BankState* banks, BankKind kind, int bank, int slot, BankEntry& entry) {
  entry.patch_unreadable = true;
  bool patch_first = false;
  FontChoice choice = soundfont_for_slot(banks, kind, bank, slot, &patch_first);
  int loaded = -1;
  // As in load_marked_slots: a preset that cannot sound leaves the slot to the next font.
  while (choice.font && (loaded = load_font_slot(banks, kind, bank, slot, choice)) != 0 &&
         !soundfont_preset_playable(choice.font, choice.preset))
    choice = soundfont_for_slot(banks, kind, bank, slot, &patch_first);
  if (!choice.font || loaded != 0) {
    entry.patch_unreadable = false;  // no font plays it: the slot stays the patch's, as before
    return false;
  }
  message(banks->messages, MSG_INFO, LVL_VERBOSE, "Instrument %s (%s %d, program %d) can't be read: %s plays it",
          entry.patch_name, kind_words(kind), bank, slot, choice.font->path.c_str());
  return true;
}

int load_marked_slots(BankState* banks, const InstrumentLoading& loading, BankKind kind, int bank) {
  BankTable* table = find_bank(banks, kind, bank);
  if (!table) {
    message(banks->messages, MSG_ERROR, LVL_NORMAL, "Huh. Tried to load instruments in non-existent %s %d",
            kind_word(kind), bank);
    return 0;
  }
  int failures = 0;
  for (int slot = 0; slot < BANK_SLOTS; slot++) {
    BankEntry& entry = table->entry[slot];
    if (entry.loaded_instrument != WANTED_MARK) continue;
    bool patch_first = false;
    FontChoice choice = soundfont_for_slot(banks, kind, bank, slot, &patch_first);
    int loaded = 0;
    // A preset none of whose samples could be loaded counts as absent once
    // tried: the next font, or the patch, plays the slot.
    while (choice.font && (loaded = load_font_slot(banks, kind, bank, slot, choice)) != 0 &&
           !soundfont_preset_playable(choice.font, choice.preset))
      choice = soundfont_for_slot(banks, kind, bank, slot, &patch_first);
    if (choice.font) {
      // A font plays the slot: its samples load here, and the slot stays empty
      // so that the next song marks (and finds) it again.
      entry.loaded_instrument = nullptr;
      if (loaded != 0) failures++;
      continue;
    }
    if (!entry.patch_name) {
      message(banks->messages, MSG_WARNING, bank == 0 ? LVL_NORMAL : LVL_VERBOSE,
              "No instrument mapped to %s %d, program %d%s", kind_words(kind), bank, slot,
              bank == 0 ? " - this instrument will not be heard" : "");
      if (bank != 0) {
        BankEntry& fallback = bank_list(banks, kind)[0]->entry[slot];
        if (!fallback.loaded_instrument) fallback.loaded_instrument = WANTED_MARK;
        carry_font_notes(banks, kind, bank, slot);
      }
      entry.loaded_instrument = nullptr;
      failures++;
      continue;
    }
    InstrumentLoading patch_loading = loading;
    patch_loading.missing_is_expected = font_could_fill(banks, kind, bank, slot);
    entry.loaded_instrument = load_slot(patch_loading, kind, slot, entry);
    if (!entry.loaded_instrument && !fill_from_font(banks, kind, bank, slot, entry)) {
      message(banks->messages, MSG_ERROR, LVL_NORMAL, "Couldn't load instrument %s (%s %d, program %d)",
              entry.patch_name, kind_words(kind), bank, slot);
      failures++;
    }
  }
  return failures;
}

int load_wanted_instruments(BankState* banks, const InstrumentLoading& loading) {
  int failures = 0;
  for (int bank = BANK_COUNT - 1; bank >= 0; bank--) {
    if (banks->tone_bank_list[bank]) failures += load_marked_slots(banks, loading, TONE_BANK, bank);
    if (banks->drum_set_list[bank]) failures += load_marked_slots(banks, loading, DRUM_SET, bank);
  }
  forget_font_notes(banks);
  sample_memory_trim();
  return failures;
}

PatchInstrument* load_bank_slot(BankState* banks, const InstrumentLoading& loading, BankKind kind, int bank,
                                int slot) {
  BankTable* table = find_bank(banks, kind, bank);
  if (!table || slot < 0 || slot >= BANK_SLOTS || !table->entry[slot].patch_name) return nullptr;
  const BankEntry& entry = table->entry[slot];
  PatchInstrument* instrument = load_slot(loading, kind, slot, entry);
  if (!instrument)
    message(banks->messages, MSG_ERROR, LVL_NORMAL, "Couldn't load instrument %s (%s %d, program %d)",
            entry.patch_name, kind_words(kind), bank, slot);
  return instrument;
}

void release_instrument(PatchInstrument* instrument) {
  if (!instrument) return;
  for (int i = 0; i < instrument->sample_count; i++) sample_memory_free(instrument->sample_list[i].pcm);
  std::free(instrument->sample_list);
  std::free(instrument);
}

void release_bank(BankState* banks, BankKind kind, int bank) {
  if (BankTable* table = find_bank(banks, kind, bank)) release_table(table);
}

void unload_all_instruments(BankState* banks) {
  for (int bank = BANK_COUNT - 1; bank >= 0; bank--) {
    release_bank(banks, TONE_BANK, bank);
    release_bank(banks, DRUM_SET, bank);
  }
  unload_font_samples(banks);
}

int install_default_patch(BankState* banks, const InstrumentLoading& loading, const char* name) {
  PatchInstrument* instrument = read_patch_file(loading, name, -1, -1, -1, 0, 0, 0);
  if (!instrument) return -1;
  release_instrument(banks->default_patch_instrument);
  banks->default_patch_instrument = instrument;
  loading.settings->default_program = -1;
  return 0;
}

void reset_banks(BankState* banks) {
  for (BankKind kind : {TONE_BANK, DRUM_SET}) {
    BankTable** list = bank_list(banks, kind);
    for (int bank = 0; bank < BANK_COUNT; bank++) {
      if (!list[bank]) continue;
      clear_table(list[bank]);
      if (bank != 0) {
        std::free(list[bank]);
        list[bank] = nullptr;
      }
    }
  }
  release_instrument(banks->default_patch_instrument);
  banks->default_patch_instrument = nullptr;
}
