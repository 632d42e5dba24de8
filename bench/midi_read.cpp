// Reading speed of the MIDI file reader: a large multi-track song into a play
// list, and files of equal size split into ever more, ever shorter tracks to
// show that merging does not grow quadratically with the track count.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/settings.h"
#include "engine/synth.h"
#include "instruments/instruments.h"
#include "midi/midi_internal.h"
#include "output/output.h"
#include "ui/ui.h"

namespace {

constexpr int TOTAL_EVENTS = 200000;  // the play list stays below 262,143 nodes

int silent_message(int, int, const char*, va_list) { return 0; }

InterfaceMode silent_interface;
OutputMode bench_output;
// The benchmarks' synthesizer, made once.
Synth* bench_synth = nullptr;

void set_up() {
  silent_interface.name = "silent";
  silent_interface.message = silent_message;  // verbosity 0: nothing would show anyway
  bench_output.sample_rate = 44100;
  current_interface = &silent_interface;
  connect_current_interface();
  if (!bench_synth) bench_synth = new_synth(&bench_output);
  reset_midi_reader(synth_reader_of(bench_synth));
}

void put_vlq(std::string& out, uint32_t value) {
  char bytes[5];
  int n = 0;
  bytes[n++] = char(value & 0x7F);
  while (value >>= 7) bytes[n++] = char(0x80 | (value & 0x7F));
  while (n) out += bytes[--n];
}

void put_be(std::string& out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out += char((value >> (8 * i)) & 0xFF);
}

// The events of one track (without its end): count events from a tick on: notes with running status,
// a controller now and then. Deterministic (a small linear congruential generator).
std::string track_events(int channel, int count, uint32_t start, uint32_t seed) {
  std::string out;
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&state] { return (state = state * 1664525u + 1013904223u) >> 16; };
  put_vlq(out, start);
  out += char(0xC0 | channel);
  out += char(next() % 128);
  for (int i = 1; i < count; i++) {
    put_vlq(out, next() % 4 == 0 ? 0 : next() % 120);
    if (i % 16 == 0) {
      out += char(0xB0 | channel);
      out += char(7);
      out += char(next() % 128);
      continue;
    }
    out += char(0x90 | channel);
    out += char(24 + next() % 80);
    out += char(i % 2 ? 90 : 0);
  }
  return out;
}

std::string track_chunk(const std::string& events) {
  std::string out = "MTrk";
  std::string body = events;
  body += std::string("\x00\xFF\x2F\x00", 4);
  put_be(out, uint32_t(body.size()), 4);
  return out + body;
}

// A file of TOTAL_EVENTS events in track_count tracks. Spread: each track
// starts a little later than the one before, so that in format 1 it merges
// into the middle of everything read before it.
std::string song_bytes(int format, int track_count, bool spread) {
  std::string out = "MThd";
  put_be(out, 6, 4);
  put_be(out, uint32_t(format), 2);
  put_be(out, uint32_t(track_count), 2);
  put_be(out, 480, 2);
  int per_track = TOTAL_EVENTS / track_count;
  for (int t = 0; t < track_count; t++) {
    uint32_t start = spread ? uint32_t(t) * 37 : 0;
    out += track_chunk(track_events(t % 16, per_track, start, uint32_t(t)));
  }
  return out;
}

// Reads the song once; the number of play list events, or 0 on failure.
int read_once(const std::string& bytes) {
  InputStream* stream = memory_input(bytes.data(), bytes.size());
  int count = 0;
  int32_t samples = 0;
  const SongSource song{stream, "bench.mid", bench_output.sample_rate};
  PlayEvent* list = read_song(synth_reader_of(bench_synth), *synth_settings_of(bench_synth), synth_banks_of(bench_synth), song, &count, &samples);
  close_input(stream);
  benchmark::DoNotOptimize(list);
  std::free(list);
  return list ? count : 0;
}

void run(benchmark::State& state, const std::string& bytes) {
  int count = 0;
  for (auto _ : state) {
    count = read_once(bytes);
    if (count == 0) state.SkipWithError("read_song failed");
  }
  state.SetItemsProcessed(state.iterations() * count);  // items: play list events
  state.counters["events"] = count;
  state.counters["file_bytes"] = double(bytes.size());
}

void BM_ReadFormat1(benchmark::State& state) {
  set_up();
  run(state, song_bytes(1, int(state.range(0)), state.range(1) != 0));
}
// Tracks: 16 (a large song), then ever shorter tracks holding the same events,
// all from tick 0 (spread 0) or each a little later (spread 1).
BENCHMARK(BM_ReadFormat1)
    ->ArgsProduct({{16, 256, 4096, 20000}, {0, 1}})
    ->ArgNames({"tracks", "spread"})
    ->Unit(benchmark::kMillisecond);

void BM_ReadFormat2(benchmark::State& state) {
  set_up();
  run(state, song_bytes(2, int(state.range(0)), false));
}
BENCHMARK(BM_ReadFormat2)->Arg(16)->Arg(20000)->ArgName("tracks")->Unit(benchmark::kMillisecond);

// For comparison only: the merge done literally, each node inserted by walking
// on from the previous node of its track, over the node times that the
// format 1 files above hold. Its cost grows with tracks x nodes.
void BM_LiteralInsertionModel(benchmark::State& state) {
  int track_count = int(state.range(0));
  int per_track = TOTAL_EVENTS / track_count;
  std::vector<std::vector<int32_t>> times(static_cast<size_t>(track_count));
  for (int t = 0; t < track_count; t++) {
    uint32_t seed_state = uint32_t(t) * 2654435761u + 1;
    auto next = [&seed_state] { return (seed_state = seed_state * 1664525u + 1013904223u) >> 16; };
    int32_t time = 0;
    for (int i = 0; i < per_track; i++) {
      if (i > 0) time += next() % 4 == 0 ? 0 : int32_t(next() % 120);
      times[size_t(t)].push_back(time);
    }
  }
  std::vector<TickEvent> nodes(size_t(track_count) * size_t(per_track) + 1);
  for (auto _ : state) {
    TickEvent* head = &nodes[0];
    *head = TickEvent{};
    size_t used = 1;
    for (const auto& track : times) {
      TickEvent* merge_point = head;
      for (int32_t time : track) {
        TickEvent* node = &nodes[used++];
        *node = TickEvent{time, 0, PE_NOTE_ON, 0, 0, nullptr};
        while (merge_point->next && merge_point->next->time < time) merge_point = merge_point->next;
        node->next = merge_point->next;
        merge_point->next = node;
        merge_point = node;
      }
    }
    benchmark::DoNotOptimize(head);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(nodes.size()));
}
BENCHMARK(BM_LiteralInsertionModel)->Arg(16)->Arg(256)->Arg(4096)->ArgName("tracks")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
