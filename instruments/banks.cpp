// Tone banks and drum sets, lazy instrument loading and the default patch.
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "instruments/instruments.h"

namespace {
BankTable first_tone_bank;
BankTable first_drum_set;
}  // namespace

BankTable* tone_bank_list[BANK_COUNT] = {&first_tone_bank};
BankTable* drum_set_list[BANK_COUNT] = {&first_drum_set};
PatchInstrument* default_patch_instrument;

BankTable* define_bank(BankKind kind, int number) {
  BankTable** list = kind == TONE_BANK ? tone_bank_list : drum_set_list;
  if (!list[number]) {
    list[number] = static_cast<BankTable*>(checked_alloc(sizeof(BankTable)));
    std::memset(list[number], 0, sizeof(BankTable));
  }
  return list[number];
}

int load_wanted_instruments() { return 0; }
int load_marked_slots(BankKind, int) { return 0; }
void release_instrument(PatchInstrument*) {}
void release_bank(BankKind, int) {}
void unload_all_instruments() {}
int install_default_patch(const char*) { return -1; }

void reset_banks() {}
