// Loading the whole fetched patch set (data/freepats), as a song that uses every
// instrument would, with and without the anti-aliasing filter, at 22050 and
// 44100 Hz. Reports milliseconds per megabyte of patch file data.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/settings.h"
#include "instruments/instruments_internal.h"
#include "output/output.h"
#include "ui/ui.h"

namespace {

namespace fs = std::filesystem;

struct PatchFile {
  std::string path;
  int drum_note;  // -1 for a tone bank patch
};

int discard_message(int, int, const char*, va_list) { return 0; }

// The repository root is two levels above this source file.
std::string patch_dir() {
  return (fs::path(__FILE__).parent_path().parent_path() / "data" / "freepats").string();
}

std::vector<PatchFile> patch_files(int64_t* total_bytes) {
  std::vector<PatchFile> files;
  *total_bytes = 0;
  for (const char* kind : {"Tone_000", "Drum_000"}) {
    fs::path dir = fs::path(patch_dir()) / kind;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".pat") continue;
      int note = kind[0] == 'D' ? std::stoi(entry.path().filename().string().substr(0, 3)) : -1;
      files.push_back({entry.path().string(), note});
      *total_bytes += int64_t(entry.file_size());
    }
  }
  return files;
}

void BM_LoadPatchSet(benchmark::State& state) {
  InterfaceMode quiet{};
  quiet.message = discard_message;
  current_interface = &quiet;
  connect_current_interface();
  Settings settings;
  FileState file_state = start_file_state();
  settings.control_ratio = int(state.range(0) / 1000);
  settings.antialiasing = int(state.range(1));

  int64_t total_bytes = 0;
  std::vector<PatchFile> files = patch_files(&total_bytes);
  if (files.empty()) {
    state.SkipWithError("data/freepats not fetched");
    return;
  }
  const InstrumentLoading loading{&file_state, &settings, int32_t(state.range(0))};
  for (auto _ : state) {
    for (const PatchFile& f : files) {
      // Drum set defaults: the note of the slot, loop and envelope stripped.
      PatchInstrument* instrument =
          f.drum_note < 0 ? read_patch_file(loading, f.path.c_str(), -1, -1, -1, -1, -1, -1)
                          : read_patch_file(loading, f.path.c_str(), -1, -1, f.drum_note, 1, 1, -1);
      if (!instrument) state.SkipWithError(("failed to load " + f.path).c_str());
      release_instrument(instrument);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes);
  state.counters["ms_per_MB"] = benchmark::Counter(
      double(total_bytes) * double(state.iterations()) / 1e9,  // inverted: ms per 1e6 bytes
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  current_interface = nullptr;
}

}  // namespace

BENCHMARK(BM_LoadPatchSet)
    ->ArgNames({"rate", "antialias"})
    ->Args({22050, 0})
    ->Args({22050, 1})
    ->Args({44100, 0})
    ->Args({44100, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
