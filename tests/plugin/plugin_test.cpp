// The LV2 plugin in a real host: jalv under a private JACK dummy server,
// driven by jack_midiseq and recorded by the test's JACK rig. The recording
// is the library's render of the same events, once lined up by
// cross-correlation (it must line up within a period); two instances play
// apart; a state saved through lilv as jalv saves one (its font's path
// linked into the state's folder) brings the same font back; a font that
// cannot be read leaves the plugin silent and says so in the host's log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include "live/jack_rig.h"
#include "quavelin/quavelin.h"
#include "support/test_support.h"

extern char** environ;

namespace {

const std::string BUNDLES = QUAVELIN_LV2_BUNDLES;  // the build tree's lv2/ folder
const std::string FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr const char* PLUGIN_URI = "urn:quavelin:synth";
constexpr size_t RECORD_FRAMES = JACK_TEST_RATE * 2;
constexpr int LOOP_FRAMES = 24000;  // jack_midiseq's loop: a note, another over it
constexpr int SHIFT_SEARCH = 4 * JACK_TEST_PERIOD;
// Two hosts and the rig share the machine with the build: the server waits
// for a late client rather than running the cycle without it.
constexpr int CLIENT_TIMEOUT_MS = 10000;

// jack_midiseq's pattern as it sends it: velocity 64, note-offs of velocity 64.
struct PatternEvent {
  int frame;  // in the loop
  uint8_t status, note;
};
const std::vector<PatternEvent> PATTERN = {{0, 0x90, 60}, {6000, 0x90, 67}, {14000, 0x80, 60}, {20000, 0x80, 67}};
const std::vector<std::string> MIDISEQ_NOTES = {"0", "60", "14000", "6000", "67", "14000"};

// A child process with its output in a file; ended (stdin closed, then a
// signal) with the object.
class Child {
 public:
  Child(std::vector<std::string> words, const std::vector<std::string>& environment, const std::string& log,
        bool stdin_pipe) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; e++) env_strings.push_back(*e);
    env_strings.insert(env_strings.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1};
    if (stdin_pipe && pipe(in) == 0) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_addclose(&actions, in[1]);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (in[0] >= 0) close(in[0]);
    stdin_ = in[1];
  }
  ~Child() { finish(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  // A line to the child's input (a command to jalv's console).
  bool say(const std::string& line) {
    const std::string text = line + "\n";
    return stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) == ssize_t(text.size());
  }
  // Its input closed, then waited for (a signal after two seconds): jalv
  // ends at the end of its input.
  void finish() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// A state folder as lilv writes one, naming a font.
void write_state(const std::string& dir, const std::string& font) {
  std::filesystem::create_directories(dir);
  write_file(dir + "/manifest.ttl",
             "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
             "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
             "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
             "<state.ttl> a pset:Preset ; lv2:appliesTo <urn:quavelin:synth> ; rdfs:seeAlso <state.ttl> .\n");
  write_file(dir + "/state.ttl",
             "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
             "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
             "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
             "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
             "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
             "<> a pset:Preset ; lv2:appliesTo <urn:quavelin:synth> ; rdfs:label \"chosen font\" ;\n"
             "  state:state [ <urn:quavelin:synth#soundfont> \"" +
                 font + "\"^^atom:Path ] .\n");
}

// The events jack_midiseq sent from the first note-on seen (pattern event
// `first`, sounding from recording frame onset) to the recording's end.
std::vector<std::pair<long, PatternEvent>> events_from(size_t first, long onset, long end) {
  std::vector<std::pair<long, PatternEvent>> events;
  for (long loop = 0;; loop++) {
    for (size_t i = 0; i < PATTERN.size(); i++) {
      if (loop == 0 && i < first) continue;
      const long at = onset + loop * LOOP_FRAMES + PATTERN[i].frame - PATTERN[first].frame;
      if (at >= end) return events;
      events.push_back({at, PATTERN[i]});
    }
  }
}

// The library's render from recording frame `start` (a period boundary) in
// periods, the events sent at their frames: stereo floats.
std::vector<float> library_render(const std::vector<std::pair<long, PatternEvent>>& events, long start, long end) {
  quavelin_synth* synth = quavelin_new((BUNDLES + "/quavelin.lv2/fonts_only.cfg").c_str(), JACK_TEST_RATE, 0);
  EXPECT_NE(synth, nullptr) << quavelin_error(nullptr);
  if (!synth) return {};
  EXPECT_EQ(quavelin_add_soundfont(synth, FONT.c_str()), 0);
  EXPECT_EQ(quavelin_preload(synth), 0) << quavelin_error(synth);
  std::vector<float> out;
  std::vector<float> block(JACK_TEST_PERIOD * 2);
  size_t next = 0;
  for (long at = start; at < end; at += JACK_TEST_PERIOD) {
    for (; next < events.size() && events[next].first < at + JACK_TEST_PERIOD; next++) {
      const uint8_t bytes[3] = {events[next].second.status, events[next].second.note, 64};
      quavelin_send_midi(synth, bytes, 3, events[next].first - at);
    }
    quavelin_render_live_f32(synth, block.data(), JACK_TEST_PERIOD);
    out.insert(out.end(), block.begin(), block.end());
  }
  quavelin_delete(synth);
  return out;
}

long first_sound(const std::vector<float>& frames, size_t channel) {
  for (size_t i = channel; i < frames.size(); i += 2)
    if (frames[i] != 0.0f) return long(i / 2);
  return -1;
}

struct Alignment {
  long shift = 0;          // recording frame = library frame + start + shift
  double snr_db = 0;       // of the library's render against the recording, so lined up
  bool identical = false;  // every value the same
};

// The shift within SHIFT_SEARCH frames where the two correlate best, and how
// well they agree there.
Alignment line_up(const std::vector<float>& recording, const std::vector<float>& library, long start) {
  const long frames = long(library.size() / 2) - SHIFT_SEARCH;
  Alignment best;
  double best_correlation = -1e300;
  for (long shift = -SHIFT_SEARCH; shift <= SHIFT_SEARCH; shift++) {
    double correlation = 0;
    for (long i = 0; i < frames; i++) {
      const long r = start + shift + i;
      if (r < 0 || size_t(r) * 2 + 1 >= recording.size()) continue;
      correlation += double(recording[size_t(r) * 2]) * library[size_t(i) * 2];
    }
    if (correlation > best_correlation) {
      best_correlation = correlation;
      best.shift = shift;
    }
  }
  double signal = 0, noise = 0;
  for (long i = 0; i < frames; i++) {
    const long r = start + best.shift + i;
    if (r < 0 || size_t(r) * 2 + 1 >= recording.size()) continue;
    for (int c = 0; c < 2; c++) {
      const double l = library[size_t(i) * 2 + size_t(c)], d = recording[size_t(r) * 2 + size_t(c)] - l;
      signal += l * l;
      noise += d * d;
    }
  }
  best.identical = noise == 0;
  best.snr_db = best.identical ? INFINITY : 10 * std::log10(signal / noise);
  return best;
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(FONT)) GTEST_SKIP() << FONT << " is not installed";
    for (const char* tool : {"jalv", "jack_midiseq", "jackd"})
      if (std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) != 0)
        GTEST_SKIP() << tool << " is not installed";
    dir = make_temp_dir();
    server = std::make_unique<DummyJackServer>(CLIENT_TIMEOUT_MS);
    ASSERT_TRUE(server->running());
    environment = {"JACK_DEFAULT_SERVER=" + server->name(), "LV2_PATH=" + BUNDLES + ":/usr/lib/lv2"};
  }
  void TearDown() override {
    children.clear();
    rig.reset();
    server.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // jalv playing the plugin as client `name` from a state folder.
  void start_jalv(const std::string& name, const std::string& state) {
    children.push_back(std::make_unique<Child>(
        std::vector<std::string>{"jalv", "-x", "-n", name, "-l", state, PLUGIN_URI}, environment,
        dir + "/" + name + ".log", true));
    ASSERT_TRUE(children.back()->started());
  }
  void start_sequence() {
    std::vector<std::string> words = {"jack_midiseq", "seq", std::to_string(LOOP_FRAMES)};
    words.insert(words.end(), MIDISEQ_NOTES.begin(), MIDISEQ_NOTES.end());
    children.push_back(std::make_unique<Child>(words, environment, dir + "/seq.log", false));
    ASSERT_TRUE(rig->wait_for_port("seq:out"));
  }
  // Records the two ports from the next cycles on, connecting the sequence to `to` once recording.
  std::vector<float> record(const std::string& left, const std::string& right, const std::vector<std::string>& to) {
    rig = std::make_unique<JackRig>(server->name(), RECORD_FRAMES);
    EXPECT_TRUE(rig->ready());
    for (const std::string& port : {left, right}) EXPECT_TRUE(rig->wait_for_port(port)) << port;
    EXPECT_TRUE(connect_soon(left, "rig_recorder:in_left"));
    EXPECT_TRUE(connect_soon(right, "rig_recorder:in_right"));
    rig->start({});
    start_sequence();
    for (const std::string& port : to) EXPECT_TRUE(connect_soon("seq:out", port)) << port;
    EXPECT_TRUE(rig->wait_recorded(20));
    return rig->recording_f32();
  }
  // A client's ports take connections once it is active: tried for a while.
  bool connect_soon(const std::string& from, const std::string& to) {
    for (int i = 0; i < 200; i++) {
      if (rig->connect(from, to)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string log_of(const std::string& name) { return read_file(dir + "/" + name + ".log"); }

  // The library's render of what jack_midiseq sent, for each note-on it may
  // have begun with, at the frame where the recording starts to sound,
  // lined up with the recording.
  static Alignment best_alignment(const std::vector<float>& recording, long onset) {
    const long start = onset - onset % JACK_TEST_PERIOD;
    const long end = long(RECORD_FRAMES);
    Alignment best;
    best.snr_db = -1e9;
    for (size_t first = 0; first < PATTERN.size(); first++) {
      if (PATTERN[first].status != 0x90) continue;
      const std::vector<float> library = library_render(events_from(first, onset, end), start, end);
      const Alignment a = line_up(recording, library, start);
      if (a.snr_db > best.snr_db) best = a;
    }
    return best;
  }

  // The first sound is the first note's frame, or a little after where a
  // note starts from silence: the shift that lines the renders up tells
  // how far, and the render from the note's frame found so must then be
  // the recording itself.
  void expect_library_render(const std::vector<float>& recording) {
    const long onset = first_sound(recording, 0);
    ASSERT_GT(onset, 0) << "silent recording";
    const Alignment first = best_alignment(recording, onset);
    const Alignment exact = best_alignment(recording, onset + first.shift);
    std::printf("recording against the library's render: shift %ld frames from the first sound; "
                "from the note's frame so found, shift %ld and SNR %.1f dB\n",
                first.shift, exact.shift, exact.snr_db);
    EXPECT_LE(first.shift, 0) << "the note's frame lies at the first sound or before it";
    EXPECT_EQ(exact.shift, 0);
    EXPECT_TRUE(exact.identical) << "SNR " << exact.snr_db << " dB";
  }

  std::string dir;
  std::unique_ptr<DummyJackServer> server;
  std::unique_ptr<JackRig> rig;
  std::vector<std::string> environment;
  std::vector<std::unique_ptr<Child>> children;
};

TEST_F(PluginTest, JalvPlaysTheSequenceAsTheLibraryRendersIt) {
  write_state(dir + "/state", FONT);
  start_jalv("synth", dir + "/state");
  const std::vector<float> recording = record("synth:out_left", "synth:out_right", {"synth:events"});
  expect_library_render(recording);
  EXPECT_NE(log_of("synth").find("playing " + FONT), std::string::npos) << log_of("synth");
  EXPECT_EQ(rig->xruns(), 0u);
}

// Both instances' left channels recorded: only the one given the notes sounds.
TEST_F(PluginTest, TwoInstancesPlayApart) {
  write_state(dir + "/state", FONT);
  start_jalv("one", dir + "/state");
  start_jalv("two", dir + "/state");
  const std::vector<float> recording = record("one:out_left", "two:out_left", {"one:events"});
  EXPECT_GT(first_sound(recording, 0), 0);
  EXPECT_EQ(first_sound(recording, 1), -1) << "the second instance sounded";
}

TEST_F(PluginTest, AFontThatCannotBeReadLeavesItSilentAndSaysSo) {
  write_state(dir + "/state", dir + "/no-such-font.sf2");
  start_jalv("synth", dir + "/state");
  const std::vector<float> recording = record("synth:out_left", "synth:out_right", {"synth:events"});
  EXPECT_EQ(first_sound(recording, 0), -1);
  EXPECT_NE(log_of("synth").find("no-such-font.sf2"), std::string::npos) << log_of("synth");
}

// jalv switches the font while the sequence plays: its console loads a
// preset naming another font (a second name of the same file, so that it
// loads quickly), and its JACK process callback, counted by a library
// preloaded into it, makes no allocation, lock or write in any cycle, the
// switch's included; the new font plays on without an xrun.
TEST_F(PluginTest, AFontSwitchInJalvLeavesItsAudioThreadFreeOfCalls) {
#ifndef QUAVELIN_PROCESS_COUNTER
  GTEST_SKIP() << "the call counter cannot be preloaded into jalv from a sanitizer's build";
#else
  const std::string other = dir + "/presets/other.sf2";
  write_state(dir + "/state", FONT);
  write_state(dir + "/presets/other", other);
  std::filesystem::create_symlink(FONT, other);
  const std::string counts_file = dir + "/counts.txt";
  for (std::string& e : environment)
    if (e.rfind("LV2_PATH=", 0) == 0) e += ":" + dir + "/presets";
  environment.push_back("LD_PRELOAD=" QUAVELIN_PROCESS_COUNTER);
  environment.push_back("QUAVELIN_CALL_COUNTS=" + counts_file);
  start_jalv("synth", dir + "/state");
  Child& jalv = *children.back();
  std::thread switcher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // jalv knows the presets once it has listed them.
    EXPECT_TRUE(jalv.say("presets"));
    EXPECT_TRUE(jalv.say("preset file://" + dir + "/presets/other/state.ttl"));
  });
  const std::vector<float> recording = record("synth:out_left", "synth:out_right", {"synth:events"});
  switcher.join();
  const size_t xruns = rig->xruns();
  rig.reset();
  jalv.finish();
  const std::string log = log_of("synth");
  EXPECT_NE(log.find("playing " + other), std::string::npos) << log;
  EXPECT_GT(first_sound(recording, 0), 0);
  EXPECT_EQ(xruns, 0u);
  long cycles = -1, allocations = -1, frees = -1, locks = -1, writes = -1;
  ASSERT_EQ(std::sscanf(read_file(counts_file).c_str(), "cycles %ld allocations %ld frees %ld locks %ld writes %ld",
                        &cycles, &allocations, &frees, &locks, &writes),
            5)
      << read_file(counts_file);
  std::printf("jalv's process callback over %ld cycles: %ld allocations, %ld frees, %ld locks, %ld writes\n",
              cycles, allocations, frees, locks, writes);
  EXPECT_GT(cycles, long(RECORD_FRAMES / JACK_TEST_PERIOD));
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(frees, 0);
  EXPECT_EQ(locks, 0);
  EXPECT_EQ(writes, 0);
#endif
}

// ---- A state saved as jalv saves one ----
// The plugin instantiated through lilv with a worker that runs at once,
// restored from a state, then saved with lilv_state_new_from_instance and
// lilv_state_save into a folder of its own (files it names linked there).
struct UridTable {
  std::map<std::string, LV2_URID> ids;
  std::vector<std::string> names;
  static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri) {
    auto* t = static_cast<UridTable*>(handle);
    auto [it, added] = t->ids.emplace(uri, LV2_URID(t->names.size() + 1));
    if (added) t->names.push_back(uri);
    return it->second;
  }
  static const char* unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid) {
    auto* t = static_cast<UridTable*>(handle);
    return urid >= 1 && urid <= t->names.size() ? t->names[urid - 1].c_str() : nullptr;
  }
};

struct AtOnceWorker {
  LilvInstance* instance = nullptr;
  std::vector<std::vector<uint8_t>> responses;
  static LV2_Worker_Status schedule(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
    auto* w = static_cast<AtOnceWorker*>(handle);
    const auto* iface =
        static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(w->instance, LV2_WORKER__interface));
    return iface->work(lilv_instance_get_handle(w->instance), respond, w, size, data);
  }
  static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
    auto* w = static_cast<AtOnceWorker*>(handle);
    const auto* bytes = static_cast<const uint8_t*>(data);
    w->responses.emplace_back(bytes, bytes + size);
    return LV2_WORKER_SUCCESS;
  }
};

const void* no_port_value(const char*, void*, uint32_t* size, uint32_t* type) {
  *size = 0;
  *type = 0;
  return nullptr;
}

// 0 when the state of `from` was saved into `to`.
int save_state_as_jalv_does(const std::string& from, const std::string& to, const std::string& scratch) {
  LilvWorld* world = lilv_world_new();
  LilvNode* bundles = lilv_new_file_uri(world, nullptr, (BUNDLES + "/quavelin.lv2/").c_str());
  lilv_world_load_bundle(world, bundles);
  LilvNode* uri = lilv_new_uri(world, PLUGIN_URI);
  const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
  int result = -1;
  if (plugin) {
    UridTable table;
    LV2_URID_Map map = {&table, UridTable::map};
    LV2_URID_Unmap unmap = {&table, UridTable::unmap};
    AtOnceWorker worker;
    LV2_Worker_Schedule schedule = {&worker, AtOnceWorker::schedule};
    const LV2_Feature map_feature = {LV2_URID__map, &map}, unmap_feature = {LV2_URID__unmap, &unmap},
                      schedule_feature = {LV2_WORKER__schedule, &schedule};
    const LV2_Feature* features[] = {&map_feature, &unmap_feature, &schedule_feature, nullptr};
    LilvInstance* instance = lilv_plugin_instantiate(plugin, JACK_TEST_RATE, features);
    worker.instance = instance;
    LilvState* state = instance ? lilv_state_new_from_file(world, &map, nullptr, (from + "/state.ttl").c_str()) : nullptr;
    if (state) {
      lilv_state_restore(state, instance, nullptr, nullptr, 0, features);
      LilvState* saved = lilv_state_new_from_instance(plugin, instance, &map, scratch.c_str(), to.c_str(), to.c_str(),
                                                      to.c_str(), no_port_value, nullptr, 0, features);
      if (saved) result = lilv_state_save(world, &map, &unmap, saved, nullptr, to.c_str(), "state.ttl");
      lilv_state_free(saved);
      lilv_state_free(state);
    }
    if (instance) lilv_instance_free(instance);
  }
  lilv_node_free(uri);
  lilv_node_free(bundles);
  lilv_world_free(world);
  return result;
}

TEST_F(PluginTest, ASavedStateBringsItsFontBack) {
  write_state(dir + "/chosen", FONT);
  ASSERT_EQ(save_state_as_jalv_does(dir + "/chosen", dir + "/saved", dir + "/scratch"), 0);
  const std::string saved = read_file(dir + "/saved/state.ttl");
  EXPECT_NE(saved.find("urn:quavelin:synth#soundfont"), std::string::npos) << saved;
  std::filesystem::remove_all(dir + "/chosen");  // the saved folder stands alone
  start_jalv("synth", dir + "/saved");
  const std::vector<float> recording = record("synth:out_left", "synth:out_right", {"synth:events"});
  expect_library_render(recording);
  EXPECT_EQ(log_of("synth").find("error"), std::string::npos) << log_of("synth");
}

}  // namespace
