// SoundFont presets in live playing: their samples are read by the loader
// thread, never by the render thread; a note waits for its preset and starts
// when it is ready, or is dropped after LIVE_LOAD_WAIT_MS; --preload reads
// the presets of every configured program before the first event.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_internal.h"
#include "instruments/soundfont.h"
#include "live/live.h"
#include "held_notices.h"
#include "live/live_internal.h"
#include "support/test_support.h"

// ---- Every positioned read (how font samples are read) and, outside the
// sanitizers, which own malloc, every allocation, by the thread that made it ----
namespace {
thread_local bool on_render_thread;  // set around render_period in these tests
std::atomic<long> render_thread_reads;
std::atomic<long> other_thread_reads;
std::atomic<long> render_thread_allocations;
}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  (on_render_thread ? render_thread_reads : other_thread_reads).fetch_add(1);
  return ssize_t(syscall(SYS_pread64, fd, buffer, size, offset));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define COUNTS_ALLOCATIONS 1
extern "C" void* __libc_malloc(size_t size);
extern "C" void* malloc(size_t size) noexcept {
  if (on_render_thread) render_thread_allocations.fetch_add(1);
  return __libc_malloc(size);
}
#endif

namespace {

const char* const TIMGM = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr int32_t RATE = 44100;
constexpr int32_t PERIOD = 256;

PlayEvent event_of(int type, int a, int b = 0, int channel = 0) {
  return PlayEvent{0, uint8_t(channel), uint8_t(type), uint8_t(a), uint8_t(b)};
}

bool note_sounds(EngineState& engine, int channel, int note) {
  for (int v = 0; v < voice_slots(engine); v++) {
    const VoiceState& voice = engine.voices[v];
    if (voice.state != VS_IDLE && voice.channel == channel && voice.note == note) return true;
  }
  return false;
}

class LiveFontTest : public QuavelinTest {
 protected:
  void SetUp() override {
    QuavelinTest::SetUp();
    if (!std::filesystem::exists(TIMGM)) GTEST_SKIP() << "TimGM6mb.sf2 missing (Debian package timgm6mb-soundfont)";
    name_soundfont(&banks, TIMGM, FONT_FROM_COMMAND_LINE);
    ASSERT_EQ(open_named_soundfonts(&banks, test_loading(synth)), 0) << recorded_text();
    font = soundfont_for_note(&banks, TONE_BANK, 0, 0).font;
    ASSERT_NE(font, nullptr);
    memory_output.sample_rate = RATE;
    // The recording interface's displays allocate; a display thread's would not.
    set_player_callbacks(engine, nullptr);
    renderer = std::make_unique<LiveRenderer>();
    renderer->engine = &engine;  // marking slots ready reads its banks
    start_renderer(renderer.get(), &engine, RATE);
    render_thread_reads = other_thread_reads = render_thread_allocations = 0;
  }
  void TearDown() override {
    renderer.reset();
    QuavelinTest::TearDown();
  }

  // One period on this thread, as the render thread renders it.
  void render(const std::vector<OffsetEvent>& events = {}) {
    on_render_thread = true;
    render_period(renderer.get(), block.data(), PERIOD, events.data(), int(events.size()));
    on_render_thread = false;
  }

  const SfPreset* preset(int bank, int program) { return soundfont_find_preset(font, bank, program); }

  SoundFont* font = nullptr;
  std::unique_ptr<LiveRenderer> renderer;
  std::vector<int32_t> block = std::vector<int32_t>(PERIOD * 2);
};

TEST_F(LiveFontTest, NotesStartWhenTheLoaderHasReadTheirPresetsAndTheRenderThreadReadsNothing) {
  std::atomic<int> stop{0};
  std::thread loader(run_loader, renderer.get(), &stop);
  settings.drum_channels = 1u << 9;
  render({{0, event_of(PE_PROGRAM, 24, 0, 1)},
          {10, event_of(PE_NOTE_ON, 60, 100, 0)},
          {20, event_of(PE_NOTE_ON, 64, 100, 1)},
          {30, event_of(PE_NOTE_ON, 36, 100, 9)}});
  EXPECT_EQ(live_sounding_voices(engine), 0) << "no preset was loaded yet";
  // Periods paced as an output paces them, until every note sounds.
  const auto start = std::chrono::steady_clock::now();
  const int periods_in_limit = RATE * LIVE_LOAD_WAIT_MS / 1000 / PERIOD;
  int periods = 1;
  for (; periods < periods_in_limit &&
         !(note_sounds(engine, 0, 60) && note_sounds(engine, 1, 64) && note_sounds(engine, 9, 36));
       periods++) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(periods) * PERIOD * 1000000 / RATE));
    render();
  }
  stop = 1;
  loader.join();
  EXPECT_TRUE(note_sounds(engine, 0, 60)) << "piano";
  EXPECT_TRUE(note_sounds(engine, 1, 64)) << "guitar";
  EXPECT_TRUE(note_sounds(engine, 9, 36)) << "bass drum";
  EXPECT_TRUE(soundfont_preset_loaded(font, preset(0, 0)));
  EXPECT_TRUE(soundfont_preset_loaded(font, preset(0, 24)));
  EXPECT_TRUE(soundfont_preset_loaded(font, preset(128, 0)));
  EXPECT_FALSE(soundfont_preset_loaded(font, preset(0, 1))) << "only what was played";
  EXPECT_EQ(render_thread_reads.load(), 0) << "a font sample was read on the render thread";
  EXPECT_GT(other_thread_reads.load(), 0) << "the loader read the samples";
#ifdef COUNTS_ALLOCATIONS
  EXPECT_EQ(render_thread_allocations.load(), 0);
#endif
  EXPECT_TRUE(take_held_notices(&renderer->notices).empty()) << "a note was dropped";
  std::printf("three presets loaded; every note sounding after %d periods of %d frames\n", periods, PERIOD);
}

TEST_F(LiveFontTest, ByteStreamCarriesTheControllersAndPressureFontVoicesRead) {
  // A decoder made while a font is in use gives the mod wheel and the channel
  // pressure; the render thread takes them into the channel's table.
  MidiByteDecoder decoder;
  reset_byte_decoder(&decoder, soundfonts_in_use(&banks));
  ASSERT_TRUE(decoder.font_controllers);
  std::vector<OffsetEvent> events;
  PlayEvent event{};
  for (uint8_t byte : {0xB2, 1, 127, 0xD2, 90})
    if (decode_midi_byte(&decoder, byte, &event)) events.push_back({0, event});
  ASSERT_EQ(events.size(), 2u);
  render(events);
  EXPECT_EQ(engine.channels[2].controllers[1], 127);
  EXPECT_EQ(engine.channels[2].channel_pressure, 90);
#ifdef COUNTS_ALLOCATIONS
  EXPECT_EQ(render_thread_allocations.load(), 0);
#endif
}

TEST_F(LiveFontTest, NoteWhosePresetComesTooLateIsDroppedAndTheNextOneStartsAtOnce) {
  render({{0, event_of(PE_NOTE_ON, 62, 100, 3)}});
  LoadRequest request;
  ASSERT_TRUE(renderer->requests.pop(&request));
  EXPECT_EQ(request.font, font);
  EXPECT_EQ(request.preset, preset(0, 0));
  const int periods_in_limit = RATE * LIVE_LOAD_WAIT_MS / 1000 / PERIOD;
  for (int p = 0; p < periods_in_limit - 1; p++) render();
  EXPECT_FALSE(renderer->requests.pop(&request)) << "asked once only";
  EXPECT_TRUE(take_held_notices(&renderer->notices).empty()) << "dropped before the limit";
  for (int p = 0; p < 2; p++) render();
  EXPECT_EQ(take_held_notices(&renderer->notices),
            std::vector<std::string>{"Note 62 on channel 4 dropped: program 0 still loading"});

  // What the loader thread does, late: the dropped note stays dropped.
  load_whole_font_preset(FontChoice{request.font, request.preset});
  renderer->answers.push(request);
  render();
  EXPECT_EQ(live_sounding_voices(engine), 0);
  render({{0, event_of(PE_NOTE_ON, 62, 100, 3)}});
  EXPECT_TRUE(note_sounds(engine, 3, 62));
  EXPECT_EQ(render_thread_reads.load(), 0);
}

TEST_F(LiveFontTest, ProgramChangeStartsLoadingThePresetAtOnce) {
  render({{0, event_of(PE_PROGRAM, 40, 0, 2)}});
  LoadRequest request;
  ASSERT_TRUE(renderer->requests.pop(&request));
  EXPECT_EQ(request.preset, preset(0, 40));
}

// The program with a raw-byte file as its source: the notes of the default
// program and (with --preload) of a program changed to sound, and -idv names
// each preset as it is loaded.
class LiveFontProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(TIMGM)) GTEST_SKIP() << "TimGM6mb.sf2 missing";
    dir = make_temp_dir();
    write_file(dir + "/quavelin.cfg", "");
    // Piano C, then program 24 (nylon guitar) on channel 2 and its E.
    write_file(dir + "/notes.raw", std::string("\x90\x3c\x64\xc1\x18\x91\x40\x64", 8));
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // The program's status and its messages (the dumb interface prints them on standard output).
  RunResult play(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-L", dir, "--soundfont", TIMGM, "-idv", "-s", "44100", "-Ow", "-o",
                                     dir + "/out.wav", "--live", dir + "/notes.raw"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult result = run_quavelin(args);
    result.err = result.out + result.err;
    return result;
  }
  // Presets named before and after playing started.
  static std::pair<int, int> loads_before_and_after(const std::string& err) {
    const size_t playing = err.find("Playing live");
    int before = 0, after = 0;
    for (size_t at = err.find("Loading instrument"); at != std::string::npos;
         at = err.find("Loading instrument", at + 1))
      (at < playing ? before : after)++;
    return {before, after};
  }
  std::string dir;
};

TEST_F(LiveFontProgramTest, PreloadReadsEveryPresetBeforePlaying) {
  const RunResult result = play({"--preload"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto [before, after] = loads_before_and_after(result.err);
  EXPECT_EQ(before, 136) << "every preset of the font plays some program or drum note\n" << result.err;
  EXPECT_EQ(after, 0);
  EXPECT_NE(result.err.find("Nylon Guitar (bank 0, program 24)"), std::string::npos);
  const std::string wave = read_file(dir + "/out.wav");
  ASSERT_GT(wave.size(), 44u);
  bool sound = false;
  for (size_t i = 44; i + 1 < wave.size() && !sound; i += 2) sound = wave[i] != 0 || wave[i + 1] != 0;
  EXPECT_TRUE(sound) << "the font's notes sound";
}

TEST_F(LiveFontProgramTest, WithoutPreloadOnlyTheStartingProgramIsReadFirst) {
  const RunResult result = play({});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto [before, after] = loads_before_and_after(result.err);
  EXPECT_EQ(before, 1) << result.err;
  EXPECT_NE(result.err.find("Piano 1 (bank 0, program 0)"), std::string::npos) << result.err;
}

}  // namespace
