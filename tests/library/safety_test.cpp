// What the library guards its host against: handles that are not what a call
// wants (deleted, closed, forged, of the other type) give errors and are never
// followed; running out of memory inside a call gives an error and leaves the
// synthesizer usable; many synthesizers on a few threads stay apart. And the
// header's version macros are the library's version.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "library/library_fixture.h"
#include "quavelin/quavelin.h"
#include "support/test_support.h"

namespace {

constexpr unsigned RATE = LIBRARY_TEST_RATE;

using SafetyTest = LibraryTest;

// Every frame of the song through the synthesizer, or empty when it would not open.
std::vector<int16_t> render_with(quavelin_synth* synth, const std::string& name, long step = 1000) {
  quavelin_song* song = quavelin_open_file(synth, path_of(name).c_str());
  if (!song) return {};
  std::vector<int16_t> all, frames(size_t(step) * 2);
  long n;
  while ((n = quavelin_render_s16(song, frames.data(), step)) > 0)
    all.insert(all.end(), frames.begin(), frames.begin() + n * 2);
  quavelin_close(song);
  return all;
}

std::vector<int16_t> render_alone(const std::string& name, long step = 1000) {
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  if (!synth) return {};
  std::vector<int16_t> all = render_with(synth, name, step);
  quavelin_delete(synth);
  return all;
}

TEST(Version, IsTheHeadersMacros) {
  const std::string macros = std::to_string(QUAVELIN_VERSION_MAJOR) + "." +
                             std::to_string(QUAVELIN_VERSION_MINOR) + "." +
                             std::to_string(QUAVELIN_VERSION_PATCH);
  EXPECT_EQ(quavelin_version(), macros);
}

// ---- Handles ----

quavelin_synth* as_synth(uintptr_t bits) { return reinterpret_cast<quavelin_synth*>(bits); }
quavelin_song* as_song(uintptr_t bits) { return reinterpret_cast<quavelin_song*>(bits); }
uintptr_t bits_of(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

// Every call that takes a synthesizer refuses it, with the reason in the thread's error.
void expect_synth_refused(quavelin_synth* synth, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(quavelin_open_file(synth, path_of("smf_c_major_scale.mid").c_str()), nullptr);
  EXPECT_STRNE(quavelin_error(nullptr), "");
  EXPECT_EQ(quavelin_open_memory(synth, "MThd", 4), nullptr);
  EXPECT_EQ(quavelin_set_option(synth, QUAVELIN_OPT_POLYPHONY, 8), -1);
  EXPECT_EQ(quavelin_add_soundfont(synth, "x.sf2"), -1);
  EXPECT_STRNE(quavelin_error(synth), "");
  quavelin_set_message_callback(synth, nullptr, nullptr);
  quavelin_delete(synth);
}

void expect_song_refused(quavelin_song* song, const char* what) {
  SCOPED_TRACE(what);
  int16_t frames[64];
  float floats[64];
  EXPECT_EQ(quavelin_render_s16(song, frames, 32), -1);
  EXPECT_STRNE(quavelin_error(nullptr), "");
  EXPECT_EQ(quavelin_render_f32(song, floats, 32), -1);
  EXPECT_EQ(quavelin_seek(song, 0), -1);
  EXPECT_EQ(quavelin_song_frames(song), 0u);
  quavelin_close(song);
}

// Deleted, closed and forged handles are refused without being followed: the
// forged ones are addresses of memory freed or never a handle (run under the
// address sanitizer, a call that read them would stop the test), and real
// handles with their slot or generation changed.
TEST_F(SafetyTest, HandlesThatAreNotLiveAreRefusedWithoutBeingFollowed) {
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(synth, nullptr) << quavelin_error(nullptr);
  quavelin_song* song = quavelin_open_file(synth, path_of("smf_c_major_scale.mid").c_str());
  ASSERT_NE(song, nullptr) << quavelin_error(synth);

  // A synthesizer where a song is wanted, and the other way round.
  expect_song_refused(reinterpret_cast<quavelin_song*>(synth), "synthesizer as a song");
  EXPECT_NE(std::string(quavelin_error(nullptr)).find("synthesizer, where a song is wanted"), std::string::npos)
      << quavelin_error(nullptr);
  EXPECT_EQ(quavelin_set_option(reinterpret_cast<quavelin_synth*>(song), QUAVELIN_OPT_POLYPHONY, 8), -1);
  EXPECT_NE(std::string(quavelin_error(nullptr)).find("song, where a synthesizer is wanted"), std::string::npos)
      << quavelin_error(nullptr);
  EXPECT_STRNE(quavelin_error(reinterpret_cast<quavelin_synth*>(song)), "");

  // Forged: a heap block's address (freed), a stack address, the handle's
  // neighbours in generation and slot, the top slot.
  void* freed = std::malloc(4096);
  std::memset(freed, 0x5E, 4096);
  std::free(freed);
  int on_stack = 0;
  const uintptr_t real = bits_of(synth);
  const uintptr_t forged[] = {bits_of(freed), bits_of(&on_stack), real + (uintptr_t{1} << 24),
                              real - (uintptr_t{1} << 24), real + 1, real | 0xFFFFFF, real ^ (uintptr_t{1} << 63)};
  for (uintptr_t bits : forged) {
    expect_synth_refused(as_synth(bits), "forged synthesizer");
    expect_song_refused(as_song(bits), "forged song");
  }
  // The real ones are untouched by all that.
  EXPECT_GT(quavelin_song_frames(song), 0u);
  int16_t frames[64];
  EXPECT_EQ(quavelin_render_s16(song, frames, 32), 32) << quavelin_error(synth);

  // Closed and deleted.
  quavelin_close(song);
  expect_song_refused(song, "closed song");
  quavelin_delete(synth);
  expect_synth_refused(synth, "deleted synthesizer");
  EXPECT_NE(std::string(quavelin_error(synth)).find("not a synthesizer"), std::string::npos);

  // A new synthesizer may take the deleted one's slot, never its handle.
  quavelin_synth* next = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, synth);
  expect_synth_refused(synth, "deleted synthesizer, slot taken again");
  EXPECT_EQ(quavelin_set_option(next, QUAVELIN_OPT_POLYPHONY, 8), 0);
  quavelin_delete(next);
}

// ---- Running out of memory ----

// Read with the system's calls alone: the allocator may have nothing left.
size_t mapped_bytes() {
  char text[128] = "";
  const int file = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (file < 0) return 0;
  const ssize_t got = read(file, text, sizeof text - 1);
  close(file);
  if (got <= 0) return 0;
  text[got] = '\0';
  return size_t(std::strtoul(text, nullptr, 10)) * size_t(sysconf(_SC_PAGESIZE));
}

enum ChildOutcome {
  OPENED = 10,
  FAILED_THEN_RECOVERED = 11,  // the song as if nothing had happened
  FAILED_THEN_PLAYS = 12,      // the song's frames, with other samples
  BAD_ERROR = 13,
  NOT_RECOVERED = 14,
  NO_SYNTH = 15
};

// The allocator's free memory, taken: with the address space limited to what
// is mapped, every allocation after this needs room the limit gives.
constexpr size_t HELD_MAX = 1 << 20;
void* held[HELD_MAX];
size_t held_count = 0;

void hold_blocks_of(size_t size) {
  while (held_count < HELD_MAX) {
    void* block = std::malloc(size);
    if (!block) return;
    held[held_count++] = block;
  }
}

// Large blocks first, then every small size on its own: the allocator keeps
// small freed blocks by exact size, out of reach of requests of other sizes.
void hold_all_free_memory() {
  for (size_t size : {size_t(1) << 16, size_t(1) << 12}) hold_blocks_of(size);
  for (size_t size = 1024; size >= 16; size -= 8) hold_blocks_of(size);
}

void release_held_memory() {
  while (held_count > 0) std::free(held[--held_count]);
}

void limit_address_space(size_t bytes) {
  struct rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_AS, &limit);
}

// A song to open with little memory left, and a SoundFont named for it ("": none).
struct MemoryCase {
  const char* name;
  const char* song;
  const char* font;
  size_t most_room;  // the room that surely opens it
  // 1: after a failure the song plays as if nothing had happened; 0: it plays
  // its frames, but a font sample whose loading ran out of memory stays
  // silent (a font whose reading ran out of memory is read again).
  int same_samples_after;
  int from_memory;  // 1: opened with quavelin_open_memory
};

void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.name; }

// Every frame of the song, opened from a file or from its bytes in memory.
std::vector<int16_t> render_case(quavelin_synth* synth, const MemoryCase& c) {
  if (!c.from_memory) return render_with(synth, c.song);
  const std::string bytes = read_file(path_of(c.song));
  quavelin_song* song = quavelin_open_memory(synth, bytes.data(), bytes.size());
  if (!song) return {};
  std::vector<int16_t> all, frames(2 * 1000);
  long n;
  while ((n = quavelin_render_s16(song, frames.data(), 1000)) > 0)
    all.insert(all.end(), frames.begin(), frames.begin() + n * 2);
  quavelin_close(song);
  return all;
}

quavelin_synth* synth_for(const MemoryCase& c) {
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  if (synth && c.font[0] && quavelin_add_soundfont(synth, c.font) != 0) {
    quavelin_delete(synth);
    return nullptr;
  }
  return synth;
}

// In a child process: with room for only so many bytes more, the font named
// and the song opened (and a second synthesizer made); then, with the room
// back, the same synthesizer (the font named again if that failed) renders
// the song as expected. The outcome is the child's exit status.
int limited_open(const MemoryCase& c, size_t room, const std::vector<int16_t>& expected) {
  quavelin_synth* synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
  if (!synth) return NO_SYNTH;
  const std::string path = path_of(c.song);  // nothing of the test's own allocates while limited
  const std::string bytes = c.from_memory ? read_file(path) : "";
  char error[512] = "";
  struct rlimit saved;
  getrlimit(RLIMIT_AS, &saved);
  limit_address_space(mapped_bytes());
  hold_all_free_memory();
  limit_address_space(mapped_bytes() + room);
  const bool named = !c.font[0] || quavelin_add_soundfont(synth, c.font) == 0;
  if (!named) std::snprintf(error, sizeof error, "%s", quavelin_error(synth));
  quavelin_song* song = !named        ? nullptr
                        : c.from_memory ? quavelin_open_memory(synth, bytes.data(), bytes.size())
                                        : quavelin_open_file(synth, path.c_str());
  if (named && !song) std::snprintf(error, sizeof error, "%s", quavelin_error(synth));
  quavelin_synth* second = quavelin_new(LIBRARY_CONFIG, RATE, 0);  // may fail as well
  setrlimit(RLIMIT_AS, &saved);
  release_held_memory();
  if (second) quavelin_delete(second);
  if (song) {
    quavelin_close(song);
    return render_case(synth, c) == expected ? OPENED : NOT_RECOVERED;
  }
  if (error[0] == '\0') return BAD_ERROR;
  if (!named && quavelin_add_soundfont(synth, c.font) != 0) return NOT_RECOVERED;
  const std::vector<int16_t> after = render_case(synth, c);
  quavelin_delete(synth);
  if (after == expected) return FAILED_THEN_RECOVERED;
  // Without the font (one that could not even be opened for lack of memory
  // is taken as missing) the song is the patches', whose tail is shorter.
  return !after.empty() ? FAILED_THEN_PLAYS : NOT_RECOVERED;
}

class OutOfMemory : public LibraryTest, public ::testing::WithParamInterface<MemoryCase> {};

// Allocation failures at many points of a call (the font list, the song's
// reading, the font's reading, the instruments' loading) give NULL or -1 with
// a reason; the synthesizer then plays the song as if nothing had happened,
// and the process goes on.
TEST_P(OutOfMemory, InACallIsAnErrorAndTheSynthesizerGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
  const MemoryCase& c = GetParam();
  if (c.font[0] && access(c.font, R_OK) != 0) GTEST_SKIP() << c.font << " is not installed";
  quavelin_synth* synth = synth_for(c);
  ASSERT_NE(synth, nullptr) << quavelin_error(nullptr);
  const std::vector<int16_t> expected = render_case(synth, c);
  quavelin_delete(synth);
  ASSERT_FALSE(expected.empty());
  int failed = 0, opened = 0;
  std::vector<size_t> rooms = {0};
  for (size_t room = 1024; room <= c.most_room; room = room * 5 / 4) rooms.push_back(room);
  rooms.push_back(c.most_room);
  for (size_t room : rooms) {
    SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(limited_open(c, room, expected));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    const int outcome = WEXITSTATUS(status);
    const bool plays = outcome == FAILED_THEN_PLAYS && !c.same_samples_after;
    EXPECT_TRUE(outcome == OPENED || outcome == FAILED_THEN_RECOVERED || plays) << "outcome " << outcome;
    failed += outcome == FAILED_THEN_RECOVERED || plays;
    opened += outcome == OPENED;
  }
  EXPECT_GT(failed, 0) << "no room was small enough to fail";
  EXPECT_GT(opened, 0) << "no room was large enough to open the song";
}

INSTANTIATE_TEST_SUITE_P(Songs, OutOfMemory,
                         ::testing::Values(MemoryCase{"patches", "smf_gm_percussion_all.mid", "", size_t(4) << 20, 1, 0},
                                           MemoryCase{"from_memory", "smf_gm_percussion_all.mid", "", size_t(4) << 20, 1, 1},
                                           MemoryCase{"soundfont", "smf_bank_select.mid",
                                                      "/usr/share/sounds/sf2/TimGM6mb.sf2", size_t(64) << 20, 0, 0}),
                         [](const ::testing::TestParamInfo<MemoryCase>& tested) {
                           return std::string(tested.param.name);
                         });

// ---- Threads ----

// Sixteen synthesizers on four threads, four each, made, used and deleted
// side by side: each song as rendered alone.
TEST_F(SafetyTest, SixteenSynthesizersOnFourThreads) {
  const std::vector<std::string> songs = {"smf_c_major_scale.mid", "smf_bank_select.mid",
                                          "smf_format0_two_tracks.mid", "smf_tempo_changes_small.mid"};
  std::vector<std::vector<int16_t>> alone;
  for (const std::string& song : songs) alone.push_back(render_alone(song));
  constexpr int THREADS = 4, PER_THREAD = 4;
  std::vector<int> matches(THREADS * PER_THREAD, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([t, &songs, &alone, &matches] {
      quavelin_synth* synths[PER_THREAD];
      for (quavelin_synth*& synth : synths) synth = quavelin_new(LIBRARY_CONFIG, RATE, 0);
      for (int i = 0; i < PER_THREAD; i++) {
        if (!synths[i]) continue;
        const size_t song = size_t(t + i) % songs.size();
        matches[size_t(t * PER_THREAD + i)] = render_with(synths[i], songs[song], 300 + 111 * i) == alone[song];
      }
      for (quavelin_synth* synth : synths) quavelin_delete(synth);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < THREADS * PER_THREAD; i++) EXPECT_EQ(matches[size_t(i)], 1) << "synthesizer " << i;
}

}  // namespace
