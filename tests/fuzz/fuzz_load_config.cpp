// libFuzzer target: any bytes as a configuration file, read through
// load_config from a scratch directory (so "source" can name the file itself).
// Afterwards every option of every slot must lie in its range, unmapped slots
// must be untouched, and the nesting depth must be back at 0.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "driver/driver.h"
#include "instruments/instruments.h"
#include "output/output.h"
#include "tests/fuzz/fuzz_harness.h"
#include "ui/ui.h"

namespace {

constexpr const char CONFIG_NAME[] = "fuzz.cfg";
// A file that sources itself twice per level branches at every level down to
// the nesting limit (2^50 reads): past this many opens the depth is pushed over
// the limit, so that the remaining "source" lines are refused at once.
constexpr int OPEN_BUDGET = 400;
constexpr int DEPTH_PUSH = 1000;

int opens;
bool pushed;
ConfigLoad* reading_now;  // the reading the opens belong to

// Formats every message, so that each format string meets its arguments, and
// counts the files tried.
int counting_message(int, int, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  if (std::strncmp(format, "Trying to open", 14) == 0 && ++opens > OPEN_BUDGET && !pushed) {
    pushed = true;
    reading_now->depth += DEPTH_PUSH;
  }
  return 0;
}

void set_up_once() {
  static bool done = false;
  if (done) return;
  done = true;
  install_fuzz_records(counting_message);
  char directory[] = "/tmp/fuzz_load_config.XXXXXX";
  make_scratch_directory(directory);
  if (chdir(directory) != 0) std::abort();
}

bool in_range(int32_t value, int32_t low, int32_t high) {
  return value == -1 || (value >= low && value <= high);
}

void check_slot(const BankEntry& slot) {
  check(slot.loaded_instrument == nullptr);
  if (!slot.patch_name) {
    check(slot.opt_note == 0 && slot.opt_amp == 0 && slot.opt_pan == 0);
    check(slot.opt_loop == 0 && slot.opt_env == 0 && slot.opt_tail == 0);
    return;
  }
  check(slot.patch_name[0] != '\0');
  check(in_range(slot.opt_note, 0, 127) && in_range(slot.opt_amp, 0, 800));
  check(in_range(slot.opt_pan, 0, 127) && in_range(slot.opt_loop, 0, 1));
  check(in_range(slot.opt_env, 0, 1) && in_range(slot.opt_tail, 1, 1));
}

void check_tables(BankTable* const* list) {
  check(list[0] != nullptr);
  for (int bank = 0; bank < BANK_COUNT; bank++) {
    if (!list[bank]) continue;
    for (const BankEntry& slot : list[bank]->entry) check_slot(slot);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Names stay inside the scratch directory: a path could reach a device that
  // never ends (/dev/zero) or blocks.
  if (std::memchr(data, '/', size)) return 0;
  set_up_once();
  FuzzSynth& fuzz = fuzz_synth();
  reset_banks(&fuzz.banks);
  reset_search_path(&fuzz.files);
  reset_settings(&fuzz.settings);
  opens = 0;
  pushed = false;
  FILE* out = std::fopen(CONFIG_NAME, "wb");
  if (!out) std::abort();
  if (size) std::fwrite(data, 1, size, out);
  std::fclose(out);

  ConfigLoad load{&fuzz.settings, &fuzz.files, &fuzz.banks};
  reading_now = &load;
  int result = load_config(load, CONFIG_NAME);
  check(result == 0 || result == -2);
  check(load.depth == (pushed ? DEPTH_PUSH : 0));
  check(std::strlen(fuzz.settings.default_patch_file) < sizeof fuzz.settings.default_patch_file);
  check_tables(fuzz.banks.tone_bank_list);
  check_tables(fuzz.banks.drum_set_list);
  return 0;
}
