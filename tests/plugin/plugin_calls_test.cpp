// The plugin's audio thread calls nothing that could wait, a font switch
// included: the plugin runs in a host of the test's own (lilv, a worker
// thread and lock-free rings between it and the audio thread, as hosts
// have), and while the audio thread renders held notes, asks for another
// font, takes the worker's answer and plays on, it makes no allocation, takes
// no mutex and writes nothing (support/call_counter replaces those in this
// program). The audio goes on through the switch: the old font sounds until
// the new one has loaded, then fades out under it, and the new one plays.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include "live/live_internal.h"
#include "support/call_counter.h"
#include "support/sf2_builder.h"
#include "support/test_support.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

const std::string BUNDLES = QUAVELIN_LV2_BUNDLES;
const std::string FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr const char* PLUGIN_URI = "urn:quavelin:synth";
constexpr const char* SOUNDFONT_URI = "urn:quavelin:synth#soundfont";
constexpr uint32_t RATE = 48000;
constexpr uint32_t CYCLE = 256;
constexpr size_t MESSAGE_BYTES = 4096;

struct Message {
  uint32_t size = 0;
  uint8_t data[MESSAGE_BYTES] = {};
};
using MessageRing = SpscRing<Message, 16>;

// The host extension for bank and program names, as its header declares it.
constexpr const char* MIDNAM_INTERFACE_URI = "http://ardour.org/lv2/midnam#interface";
constexpr const char* MIDNAM_UPDATE_URI = "http://ardour.org/lv2/midnam#update";
struct MidnamUpdate {
  void* handle;
  void (*update)(void* handle);
};
struct MidnamInterface {
  char* (*midnam)(void* instance);
  char* (*model)(void* instance);
  void (*free)(char* text);
};

// The host: URIDs, a worker thread, the plugin's ports.
class Host {
 public:
  explicit Host(uint32_t rate = RATE) {
    map_ = {this, map_uri};
    unmap_ = {this, unmap_urid};
    schedule_ = {this, schedule_work};
    log_ = {this, log_printf, log_vprintf};
    names_update_ = {this, names_changed};
    features_storage_ = {{LV2_URID__map, &map_},
                         {LV2_URID__unmap, &unmap_},
                         {LV2_WORKER__schedule, &schedule_},
                         {LV2_LOG__log, &log_},
                         {MIDNAM_UPDATE_URI, &names_update_}};
    for (auto& f : features_storage_) features_.push_back(&f);
    features_.push_back(nullptr);
    lv2_atom_forge_init(&forge_, &map_);
    world_ = lilv_world_new();
    LilvNode* bundle = lilv_new_file_uri(world_, nullptr, (BUNDLES + "/quavelin.lv2/").c_str());
    lilv_world_load_bundle(world_, bundle);
    lilv_node_free(bundle);
    LilvNode* uri = lilv_new_uri(world_, PLUGIN_URI);
    plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
    lilv_node_free(uri);
    if (plugin_) instance_ = lilv_plugin_instantiate(plugin_, rate, features_.data());
    if (!instance_) return;
    worker_ = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
    state_ = static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(instance_, LV2_STATE__interface));
    midnam_ = static_cast<const MidnamInterface*>(lilv_instance_get_extension_data(instance_, MIDNAM_INTERFACE_URI));
    controls_ = {0.0f, 0.2f, 0.0f, 256.0f};  // gain, reverb, chorus, voices
    lilv_instance_connect_port(instance_, 0, events_);
    lilv_instance_connect_port(instance_, 1, notify_);
    lilv_instance_connect_port(instance_, 2, left_);
    lilv_instance_connect_port(instance_, 3, right_);
    for (uint32_t i = 0; i < 4; i++) lilv_instance_connect_port(instance_, 4 + i, &controls_[i]);
    worker_thread_ = std::thread([this] { serve(); });
  }
  ~Host() {
    stop_.store(true);
    if (worker_thread_.joinable()) worker_thread_.join();
    if (instance_) {
      lilv_instance_deactivate(instance_);
      lilv_instance_free(instance_);
    }
    lilv_world_free(world_);
  }
  bool ready() const { return instance_ && worker_ && state_; }

  // The state a session gives before activation: the font, loaded within restore.
  void restore_font(const std::string& path) {
    restored_path_ = path;
    state_->restore(lilv_instance_get_handle(instance_), retrieve, this, 0, features_.data());
    lilv_instance_activate(instance_);
  }

  // One cycle: the events (MIDI bytes, or a font path to switch to) at frame
  // 0, run, then the worker's answers, as a host's audio thread does it.
  // True when the cycle made sound.
  bool cycle(const std::vector<std::vector<uint8_t>>& midi, const std::string& font = std::string()) {
    lv2_atom_forge_set_buffer(&forge_, reinterpret_cast<uint8_t*>(events_), sizeof events_);
    LV2_Atom_Forge_Frame sequence;
    lv2_atom_forge_sequence_head(&forge_, &sequence, 0);
    for (const auto& bytes : midi) {
      lv2_atom_forge_frame_time(&forge_, 0);
      lv2_atom_forge_atom(&forge_, uint32_t(bytes.size()), urid(LV2_MIDI__MidiEvent));
      lv2_atom_forge_write(&forge_, bytes.data(), uint32_t(bytes.size()));
    }
    if (!font.empty()) {
      LV2_Atom_Forge_Frame object;
      lv2_atom_forge_frame_time(&forge_, 0);
      lv2_atom_forge_object(&forge_, &object, 0, urid(LV2_PATCH__Set));
      lv2_atom_forge_key(&forge_, urid(LV2_PATCH__property));
      lv2_atom_forge_urid(&forge_, urid(SOUNDFONT_URI));
      lv2_atom_forge_key(&forge_, urid(LV2_PATCH__value));
      lv2_atom_forge_path(&forge_, font.c_str(), uint32_t(font.size() + 1));
      lv2_atom_forge_pop(&forge_, &object);
    }
    lv2_atom_forge_pop(&forge_, &sequence);
    notify_[0].atom.size = sizeof notify_ - sizeof(LV2_Atom);
    notify_[0].atom.type = 0;
    lilv_instance_run(instance_, CYCLE);
    Message answer;
    while (responses_.pop(&answer)) {
      worker_->work_response(lilv_instance_get_handle(instance_), answer.size, answer.data);
      answers_taken_++;
    }
    float peak = 0;
    for (uint32_t i = 0; i < CYCLE; i++) peak = std::max(peak, std::fabs(left_[i]) + std::fabs(right_[i]));
    return peak > 0;
  }
  int answers_taken() const { return answers_taken_; }
  void activate() { lilv_instance_activate(instance_); }
  // The plugin's MIDI name document and model ("" when it has none), and the
  // times run() asked the host to read the document again.
  std::pair<std::string, std::string> names() const {
    if (!midnam_) return {};
    char* doc = midnam_->midnam(lilv_instance_get_handle(instance_));
    char* model = midnam_->model(lilv_instance_get_handle(instance_));
    std::pair<std::string, std::string> got{doc ? doc : "", model ? model : ""};
    midnam_->free(doc);
    midnam_->free(model);
    return got;
  }
  int names_updates() const { return names_updates_; }
  // A control port's value: 0 gain (dB), 1 reverb, 2 chorus, 3 voices.
  void set_control(size_t port, float value) { controls_[port] = value; }
  std::vector<float> left() const { return std::vector<float>(left_, left_ + CYCLE); }
  std::vector<std::string> logged() {
    const std::lock_guard<std::mutex> lock(log_lock_);
    return log_lines_;
  }

 private:
  LV2_URID urid(const char* uri) { return map_uri(this, uri); }

  static LV2_URID map_uri(LV2_URID_Map_Handle handle, const char* uri) {
    const CountingPaused paused;  // the host's own table (a real host maps its URIDs at start)
    auto* host = static_cast<Host*>(handle);
    const std::lock_guard<std::mutex> lock(host->urid_lock_);
    auto [it, added] = host->ids_.emplace(uri, LV2_URID(host->names_.size() + 1));
    if (added) host->names_.push_back(uri);
    return it->second;
  }
  static const char* unmap_urid(LV2_URID_Unmap_Handle handle, LV2_URID id) {
    auto* host = static_cast<Host*>(handle);
    const std::lock_guard<std::mutex> lock(host->urid_lock_);
    return id >= 1 && id <= host->names_.size() ? host->names_[id - 1].c_str() : nullptr;
  }
  static LV2_Worker_Status schedule_work(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
    auto* host = static_cast<Host*>(handle);
    if (size > MESSAGE_BYTES) return LV2_WORKER_ERR_NO_SPACE;
    auto* message = &host->outgoing_;  // the audio thread's own scratch message: no allocation
    message->size = size;
    std::memcpy(message->data, data, size);
    return host->requests_.push(*message) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
  }
  static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
    auto* host = static_cast<Host*>(handle);
    if (size > MESSAGE_BYTES) return LV2_WORKER_ERR_NO_SPACE;
    Message answer;
    answer.size = size;
    std::memcpy(answer.data, data, size);
    return host->responses_.push(answer) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
  }
  static void names_changed(void* handle) { static_cast<Host*>(handle)->names_updates_++; }
  static const void* retrieve(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) {
    auto* host = static_cast<Host*>(handle);
    if (key != host->urid(SOUNDFONT_URI)) return nullptr;
    *size = host->restored_path_.size() + 1;
    *type = host->urid(LV2_ATOM__Path);
    *flags = LV2_STATE_IS_POD;
    return host->restored_path_.c_str();
  }
  static int log_vprintf(LV2_Log_Handle handle, LV2_URID, const char* format, va_list args) {
    auto* host = static_cast<Host*>(handle);
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    const std::lock_guard<std::mutex> lock(host->log_lock_);
    host->log_lines_.push_back(text);
    return 0;
  }
  static int log_printf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = log_vprintf(handle, type, format, args);
    va_end(args);
    return n;
  }
  void serve() {
    Message request;
    while (!stop_.load()) {
      if (!requests_.pop(&request)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      worker_->work(lilv_instance_get_handle(instance_), respond, this, request.size, request.data);
    }
  }

  LV2_URID_Map map_;
  LV2_URID_Unmap unmap_;
  LV2_Worker_Schedule schedule_;
  LV2_Log_Log log_;
  std::vector<LV2_Feature> features_storage_;
  std::vector<const LV2_Feature*> features_;
  std::mutex urid_lock_;
  std::map<std::string, LV2_URID> ids_;
  std::vector<std::string> names_;
  std::mutex log_lock_;
  std::vector<std::string> log_lines_;
  LV2_Atom_Forge forge_;
  LilvWorld* world_ = nullptr;
  const LilvPlugin* plugin_ = nullptr;
  LilvInstance* instance_ = nullptr;
  const LV2_Worker_Interface* worker_ = nullptr;
  const LV2_State_Interface* state_ = nullptr;
  const MidnamInterface* midnam_ = nullptr;
  MidnamUpdate names_update_ = {};
  int names_updates_ = 0;
  std::string restored_path_;
  alignas(8) LV2_Atom_Sequence events_[512] = {};
  alignas(8) LV2_Atom_Sequence notify_[512] = {};
  float left_[CYCLE] = {}, right_[CYCLE] = {};
  std::vector<float> controls_;
  MessageRing requests_, responses_;
  Message outgoing_;
  int answers_taken_ = 0;
  std::atomic<bool> stop_{false};
  std::thread worker_thread_;
};

TEST(PluginCallsTest, AFontSwitchWhilePlayingCallsNothingOnTheAudioThread) {
  if (!std::filesystem::exists(FONT)) GTEST_SKIP() << FONT << " is not installed";
  const std::string dir = make_temp_dir();
  const std::string second = dir + "/second.sf2";
  write_file(second, sf2_file(sf2_small_font()));
  auto host = std::make_unique<Host>();
  ASSERT_TRUE(host->ready());
  // The load within restore (not the audio thread) shows that the counters see the plugin's calls.
  reset_counted_calls();
  start_counting_calls();
  host->restore_font(FONT);
  stop_counting_calls();
  ASSERT_GT(counted_calls().allocations, 0) << "the plugin's allocations are not counted";
  host->cycle({});

  using Events = std::vector<std::vector<uint8_t>>;
  const Events chord = {{0x90, 60, 100}, {0x90, 64, 100}}, nothing, note = {{0x90, 62, 100}};
  reset_counted_calls();
  start_counting_calls();
  int sounding_before = 0;
  for (int i = 0; i < 20; i++) sounding_before += host->cycle(i == 0 ? chord : nothing);
  host->cycle(nothing, second);
  int waited = 0;
  while (host->answers_taken() == 0 && waited++ < 4000) {
    host->cycle(nothing);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // The old font fades out under the new one for 50 ms (under ten cycles),
  // then the new one alone is silent until it is given a note.
  int fading = 0, silent_after = 0;
  for (int i = 0; i < 20; i++) {
    const bool sound = host->cycle(nothing);
    fading += sound && i < 9;
    silent_after += !sound && i >= 10;
  }
  int sounding_after = 0;
  for (int i = 0; i < 4; i++) sounding_after += host->cycle(i == 0 ? note : nothing);
  stop_counting_calls();
  const CallCounts counts = counted_calls();
  EXPECT_EQ(counts.allocations, 0);
  EXPECT_EQ(counts.frees, 0);
  EXPECT_EQ(counts.mutex_locks, 0);
  EXPECT_EQ(counts.writes, 0);
  std::printf("audio thread through the font switch (%d cycles waited): allocations %ld, frees %ld, mutex locks %ld, "
              "writes %ld\n",
              waited, counts.allocations, counts.frees, counts.mutex_locks, counts.writes);
  EXPECT_EQ(host->answers_taken(), 1) << "the second font was taken over";
  EXPECT_EQ(sounding_before, 20) << "the first font's notes sound";
  EXPECT_EQ(fading, 9) << "the first font fades out under the second";
  EXPECT_EQ(silent_after, 10) << "then it is gone";
  EXPECT_GT(sounding_after, 0) << "the second font plays the note sent after the switch (a short sample)";
  bool named = false;
  for (const std::string& line : host->logged()) named = named || line.find("playing " + second) != std::string::npos;
  EXPECT_TRUE(named) << ::testing::PrintToString(host->logged());
  host.reset();
  std::filesystem::remove_all(dir);
}

// ---- Bank and program names ----

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The font's programs reach the host as a MIDI name document: every program
// of the General MIDI font in bank 0 on the melodic channels, its kits on
// channel 10; after a switch to another font the host is asked to read it
// again and it names the new font's programs, banks and kit.
TEST(PluginNamesTest, TheFontsBanksAndProgramsAreNamedToTheHost) {
  if (!std::filesystem::exists(FONT)) GTEST_SKIP() << FONT << " is not installed";
  const std::string dir = make_temp_dir();
  const std::string second = dir + "/second.sf2";
  write_file(second, sf2_file(sf2_small_font()));
  Host host;
  ASSERT_TRUE(host.ready());
  host.restore_font(FONT);
  host.cycle({});
  const auto [doc, model] = host.names();
  ASSERT_FALSE(doc.empty()) << "no document";
  EXPECT_NE(doc.find("<Model>" + model + "</Model>"), std::string::npos) << model;
  const size_t kits = doc.find("<ChannelNameSet Name=\"Drum kits\">");
  ASSERT_NE(kits, std::string::npos);
  const std::string melodic = doc.substr(0, kits), drums = doc.substr(kits);
  std::printf("%s: %d programs named, %d kits\n", FONT.c_str(), count_of(melodic, "<Patch "), count_of(drums, "<Patch "));
  EXPECT_GE(count_of(melodic, "<Patch "), 128);
  EXPECT_NE(melodic.find("<PatchBank Name=\"Bank 0\"><MIDICommands><ControlChange Control=\"0\" Value=\"0\"/>"),
            std::string::npos);
  EXPECT_GE(count_of(drums, "<Patch "), 1);
  EXPECT_NE(drums.find("<AvailableChannel Channel=\"10\" Available=\"true\"/>"), std::string::npos);
  const int updates = host.names_updates();
  EXPECT_GE(updates, 1) << "told after the first font";

  host.cycle({}, second);
  for (int waited = 0; host.answers_taken() == 0 && waited < 4000; waited++) {
    host.cycle({});
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  host.cycle({});
  EXPECT_EQ(host.names_updates(), updates + 1);
  const std::string after = host.names().first;
  EXPECT_NE(after.find("<Patch Number=\"0\" Name=\"Piano\" ProgramChange=\"0\"/>"), std::string::npos) << after;
  EXPECT_NE(after.find("<PatchBank Name=\"Bank 8\"><MIDICommands><ControlChange Control=\"0\" Value=\"8\"/>"),
            std::string::npos) << after;
  EXPECT_NE(after.find("<Patch Number=\"5\" Name=\"Bank8\" ProgramChange=\"5\"/>"), std::string::npos);
  EXPECT_NE(after.find("<Patch Number=\"0\" Name=\"Kit\" ProgramChange=\"0\"/>"), std::string::npos);
  EXPECT_EQ(count_of(after, "<Patch "), 3);
  std::filesystem::remove_all(dir);
}

// ---- No font ----

constexpr const char* FONT_FOLDER = "/usr/share/sounds/sf2";
constexpr const char* WITHOUT_FONTS = "QUAVELIN_TEST_WITHOUT_FONTS";  // set in the namespace below

// With no font chosen and none in the font folder: in a private mount
// namespace whose font folder is an empty one bound over it, this program
// runs the test again, which finds the plugin silent and its reason in the log.
TEST(PluginNoFontTest, WithNoFontChosenAndNoneInstalledItIsSilentAndSaysSo) {
  if (!std::getenv(WITHOUT_FONTS)) {
    if (geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
      GTEST_SKIP() << "no private mount namespace here (root and unshare -m)";
    const std::string empty = make_temp_dir();
    const std::string command = "unshare -m sh -c 'mount --bind " + empty + " " + FONT_FOLDER + " && " +
                                WITHOUT_FONTS + "=1 exec /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=PluginNoFontTest.* >" + empty + "/log 2>&1'";
    const int status = std::system(command.c_str());
    const std::string log = read_file(empty + "/log");
    std::filesystem::remove_all(empty);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 32) GTEST_SKIP() << "no private mount here: " << log;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
    return;
  }
  ASSERT_FALSE(std::filesystem::exists(std::string(FONT_FOLDER) + "/default-GM.sf2")) << "the folder is not empty";
  Host host;
  ASSERT_TRUE(host.ready());
  host.activate();
  int sounding = 0;
  for (int i = 0; i < 200; i++) {
    sounding += host.cycle(i % 20 == 0 ? std::vector<std::vector<uint8_t>>{{0x90, uint8_t(60 + i / 20), 100}}
                                       : std::vector<std::vector<uint8_t>>{});
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(sounding, 0);
  bool said = false;
  for (const std::string& line : host.logged()) said = said || line.find("no SoundFont chosen") != std::string::npos;
  EXPECT_TRUE(said) << ::testing::PrintToString(host.logged());
}

// ---- Controls while playing ----

double rms(const std::vector<float>& values) {
  double sum = 0;
  for (float v : values) sum += double(v) * v;
  return values.empty() ? 0 : std::sqrt(sum / double(values.size()));
}

// Two instances play the same: a chord held from the first cycle, released
// at `release` (or never); the second has a control set to `value` at cycle
// `change`. The left channel of each, cycle by cycle.
struct ControlRun {
  std::vector<std::vector<float>> same, changed;
};
ControlRun run_with_change(size_t port, float start, float value, const std::vector<std::vector<uint8_t>>& chord,
                           int change, int release, int cycles) {
  ControlRun run;
  for (const bool changes : {false, true}) {
    Host host;
    EXPECT_TRUE(host.ready());
    host.set_control(port, start);
    host.restore_font(FONT);
    std::vector<std::vector<uint8_t>> off;
    for (const auto& note : chord)
      if (note.size() == 3) off.push_back({uint8_t(0x80 | (note[0] & 15)), note[1], 64});
    for (int c = 0; c < cycles; c++) {
      if (changes && c == change) host.set_control(port, value);
      host.cycle(c == 0 ? chord : c == release ? off : std::vector<std::vector<uint8_t>>{});
      (changes ? run.changed : run.same).push_back(host.left());
    }
  }
  return run;
}

double rms_of_cycles(const std::vector<std::vector<float>>& cycles, int from, int to) {
  std::vector<float> all;
  for (int c = from; c < to; c++) all.insert(all.end(), cycles[size_t(c)].begin(), cycles[size_t(c)].end());
  return rms(all);
}

const std::vector<std::vector<uint8_t>> ORGAN_CHORD = {{0xC0, 19}, {0x90, 48, 100}, {0x90, 55, 100}, {0x90, 60, 100}};

// The gain: 12 dB down is a quarter of the level, once its glide has gone (numbers printed).
TEST(PluginControlsTest, TheGainMovesTheLevelWhilePlaying) {
  if (!std::filesystem::exists(FONT)) GTEST_SKIP() << FONT << " is not installed";
  const ControlRun run = run_with_change(0, 0.0f, -12.0f, ORGAN_CHORD, 40, -1, 80);
  const double before = rms_of_cycles(run.changed, 20, 40) / rms_of_cycles(run.same, 20, 40);
  const double after = rms_of_cycles(run.changed, 60, 80) / rms_of_cycles(run.same, 60, 80);
  std::printf("gain -12 dB while playing: level ratio before %.4f, after %.4f (0.2512 wanted)\n", before, after);
  EXPECT_DOUBLE_EQ(before, 1.0);
  EXPECT_NEAR(after, std::pow(10.0, -12.0 / 20.0), 0.005);
}

// The reverb's return level turned up while a chord plays: from the change
// on the two instances part, and the tail after the release is much louder.
TEST(PluginControlsTest, TheReverbLevelMovesWhilePlaying) {
  if (!std::filesystem::exists(FONT)) GTEST_SKIP() << FONT << " is not installed";
  const ControlRun run = run_with_change(1, 0.0f, 1.0f, ORGAN_CHORD, 20, 60, 120);
  EXPECT_EQ(run.changed[19], run.same[19]) << "the same until the change";
  const double while_held = rms_of_cycles(run.changed, 22, 60) / rms_of_cycles(run.same, 22, 60);
  const double tail_changed = rms_of_cycles(run.changed, 90, 120), tail_same = rms_of_cycles(run.same, 90, 120);
  std::printf("reverb 0 -> 1 while playing: level ratio while held %.3f; tail RMS %.6f against %.6f\n", while_held,
              tail_changed, tail_same);
  EXPECT_NE(run.changed[21], run.same[21]) << "the next cycle after the change";
  EXPECT_GT(tail_changed, 2 * tail_same);
  EXPECT_GT(while_held, 1.02) << "the reverb joins the held chord";
}

// The chorus's return level turned up under a chord that sends to it
// (controller 93 at its top): the output parts from the next cycle on.
TEST(PluginControlsTest, TheChorusLevelMovesWhilePlaying) {
  if (!std::filesystem::exists(FONT)) GTEST_SKIP() << FONT << " is not installed";
  std::vector<std::vector<uint8_t>> chord = {{0xB0, 93, 127}};
  chord.insert(chord.end(), ORGAN_CHORD.begin(), ORGAN_CHORD.end());
  const ControlRun run = run_with_change(2, 0.0f, 1.0f, chord, 20, -1, 60);
  EXPECT_EQ(run.changed[19], run.same[19]) << "the same until the change";
  std::vector<float> difference;
  for (int c = 30; c < 60; c++)
    for (size_t i = 0; i < run.same[size_t(c)].size(); i++)
      difference.push_back(run.changed[size_t(c)][i] - run.same[size_t(c)][i]);
  const double part = rms(difference) / rms_of_cycles(run.same, 30, 60);
  std::printf("chorus 0 -> 1 while playing: the difference is %.3f of the level\n", part);
  EXPECT_NE(run.changed[21], run.same[21]) << "the next cycle after the change";
  EXPECT_GT(part, 0.05);
}

// The voices cut to 16 while 36 notes sound: those above fade out at once and the level falls.
TEST(PluginControlsTest, FewerVoicesWhilePlayingFadeTheRestOut) {
  if (!std::filesystem::exists(FONT)) GTEST_SKIP() << FONT << " is not installed";
  std::vector<std::vector<uint8_t>> cluster = {{0xC0, 19}};
  for (int note = 40; note < 76; note++) cluster.push_back({0x90, uint8_t(note), 90});
  const ControlRun run = run_with_change(3, 256.0f, 16.0f, cluster, 20, -1, 60);
  EXPECT_EQ(run.changed[19], run.same[19]);
  const double ratio = rms_of_cycles(run.changed, 30, 60) / rms_of_cycles(run.same, 30, 60);
  std::printf("voices 256 -> 16 with 36 organ notes held: level ratio %.3f\n", ratio);
  EXPECT_LT(ratio, 0.8);
  EXPECT_GT(ratio, 0.05) << "the first voices play on";
}

// Every rate from 8000 to 192000 Hz: a held note sounds at the same pitch
// (zero crossings a second within 1 %).
TEST(PluginRatesTest, EveryRateFrom8To192kHzPlaysTheNote) {
  if (!std::filesystem::exists(FONT)) GTEST_SKIP() << FONT << " is not installed";
  const std::vector<std::vector<uint8_t>> flute = {{0xC0, 73}, {0x90, 69, 100}}, nothing;
  std::vector<double> crossings;
  for (const uint32_t rate : {8000u, 22050u, 48000u, 96000u, 192000u}) {
    Host host(rate);
    ASSERT_TRUE(host.ready()) << rate;
    // The note alone: the reverb's delays, whole samples at each rate, would
    // shape the mix's waveform, and so its crossings, a little differently.
    host.set_control(1, 0.0f);
    host.restore_font(FONT);
    host.cycle(flute);
    const uint32_t cycles = rate / CYCLE;  // a second, the first cycle's attack left out
    int count = 0;
    float last = 0;
    for (uint32_t c = 0; c < cycles; c++) {
      host.cycle(nothing);
      for (float v : host.left()) {
        count += (last < 0) != (v < 0);
        last = v;
      }
    }
    crossings.push_back(count * double(rate) / (double(cycles) * CYCLE));
  }
  std::printf("zero crossings a second at 8, 22.05, 48, 96 and 192 kHz: %s\n",
              ::testing::PrintToString(crossings).c_str());
  for (double c : crossings) EXPECT_NEAR(c, crossings[2], crossings[2] * 0.01) << ::testing::PrintToString(crossings);
  EXPECT_GT(crossings[2], 800.0) << "a 440 Hz note crosses zero at least 880 times a second";
}

}  // namespace

#endif
