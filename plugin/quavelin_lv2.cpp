// The LV2 instrument: MIDI in, stereo out, through the public C API alone.
// A SoundFont plays everything; it is the plugin's state (a path the host
// saves with its session) and loads on the host's worker thread into a
// synthesizer of its own, which the audio thread takes over whole once its
// every preset is in memory. The audio thread only sends events and control
// changes and renders (quavelin_send_midi, quavelin_set_live_option,
// quavelin_render_live_f32 after quavelin_preload), so
// run() allocates nothing, takes no lock and makes no system call; the
// synthesizer it gives up goes back to the worker to be deleted.
//
// Threads (the LV2 classes): instantiate, restore, cleanup on the host's
// instantiation thread; work and save on others; run, work_response on the
// audio thread; the name document's calls on the host's other threads. The
// font asked for last and the name document are guarded by locks the audio
// thread never takes.
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include "quavelin/quavelin.h"

namespace {

constexpr const char* PLUGIN_URI = "urn:quavelin:synth";
constexpr const char* SOUNDFONT_URI = "urn:quavelin:synth#soundfont";
// The host extension that carries MIDI name documents (MIDINameDocument XML)
// between a plugin and its host: an
// interface the host asks for the document, a feature the plugin asks to
// read it again. LV2 itself has no interface for bank and program names.
constexpr const char* MIDNAM_INTERFACE_URI = "http://ardour.org/lv2/midnam#interface";
constexpr const char* MIDNAM_UPDATE_URI = "http://ardour.org/lv2/midnam#update";
constexpr int DRUM_CHANNEL = 10;   // as the document counts channels, 1..16
constexpr int DRUM_KIT_BANK = 128;
// Played when no font was chosen (Debian's General MIDI font alternative).
constexpr const char* DEFAULT_FONT = "/usr/share/sounds/sf2/default-GM.sf2";
// The bundle's configuration: no patches, so that the font plays everything.
constexpr const char* FONTS_ONLY_CONFIG = "fonts_only.cfg";
constexpr size_t PATH_SIZE = 2048;       // bytes of a font's path, with its zero
constexpr uint32_t CHUNK_FRAMES = 512;   // frames rendered at once into the plugin's own buffer
constexpr float GAIN_GLIDE = 0.002f;     // of the way to a new gain per frame: no zipper noise
constexpr double FADE_SECONDS = 0.05;    // the font given up fades out under the new one
constexpr float MIN_GAIN_DB = -60.0f;    // the gain control's bottom: silence
// The font voice pool (QUAVELIN_OPT_FONT_VOICES): the plugin plays fonts only.
constexpr int MIN_VOICES = 16;
constexpr int MAX_VOICES = 1024;

enum PortIndex : uint32_t {
  PORT_EVENTS = 0,  // atom sequence in: MIDI and patch:Set/patch:Get of the font
  PORT_NOTIFY = 1,  // atom sequence out: the font's path as it changes
  PORT_LEFT = 2,
  PORT_RIGHT = 3,
  PORT_GAIN = 4,    // dB
  PORT_REVERB = 5,  // 0..1: the reverb's return level (0..127)
  PORT_CHORUS = 6,  // 0..1: the chorus's
  PORT_VOICES = 7,  // font voices at once, within a pool of MAX_VOICES
  PORT_COUNT = 8
};

// The extension's records, as its header declares them.
struct MidnamUpdate {
  void* handle;
  void (*update)(void* handle);  // from run(): the document changed
};
struct MidnamInterface {
  char* (*midnam)(LV2_Handle instance);
  char* (*model)(LV2_Handle instance);
  void (*free)(char* text);
};

struct Uris {
  LV2_URID atom_path, atom_urid, atom_object, midi_event, patch_set, patch_get, patch_property, patch_value,
      soundfont;
};

// A synthesizer with its font loaded whole: made and deleted by the worker,
// played by the audio thread in between.
struct Loaded {
  quavelin_synth* synth;
  char path[PATH_SIZE];
};

enum WorkKind : uint32_t { WORK_LOAD = 1, WORK_DELETE = 2 };
// A load names its font after the kind (empty: the font chosen last); a
// delete carries the record.
struct WorkHeader {
  uint32_t kind;
};
struct WorkDelete {
  uint32_t kind;
  Loaded* loaded;
};
struct WorkLoad {
  uint32_t kind;
  char path[PATH_SIZE];
};

struct Plugin {
  double rate = 0;
  char config[PATH_SIZE] = {};
  LV2_URID_Map* map = nullptr;
  LV2_Worker_Schedule* schedule = nullptr;
  LV2_Log_Logger logger = {};
  Uris uris = {};
  LV2_Atom_Forge forge = {};
  const LV2_Atom_Sequence* events = nullptr;
  LV2_Atom_Sequence* notify = nullptr;
  float* left = nullptr;
  float* right = nullptr;
  const float* controls[PORT_COUNT] = {};
  // The audio thread's.
  Loaded* current = nullptr;
  // The first run asks for the chosen font; restore, which the host may run
  // beside run(), says it has asked already.
  std::atomic<bool> load_asked{false};
  bool active = false;          // between activate and deactivate (instantiation thread)
  bool tell_path = false;       // the notify port says the font's path at the next run
  float gain = 1.0f;            // linear, gliding towards gain_target
  float gain_target = 1.0f;
  float gain_db_seen = NAN;
  float interleaved[CHUNK_FRAMES * 2] = {};
  // The synthesizer of the font given up, rendered fading out for a moment
  // after a switch; then it goes to the worker.
  Loaded* fading = nullptr;
  uint32_t fade_frames = 0;  // the whole fade at the rate
  uint32_t fade_left = 0;
  float fade_buffer[CHUNK_FRAMES * 2] = {};
  // The controls as the audio thread last saw them: read by the worker as a
  // font loads, given by the audio thread to the synthesizer playing as they change.
  std::atomic<int> voices{256};
  std::atomic<int> reverb_level{64};  // the effects' return levels, 0..127
  std::atomic<int> chorus_level{64};
  int voices_given = -1, reverb_given = -1, chorus_given = -1;  // to `current` (audio thread)
  // The font asked for last: the state saved, and what an empty load loads.
  std::mutex chosen_lock;
  char chosen[PATH_SIZE] = {};
  // The bank and program names of the font loaded last, as a MIDI name
  // document for the host (written by the loading thread, read by the host's).
  const MidnamUpdate* names_update = nullptr;
  std::mutex names_lock;
  std::string names;
  std::atomic<bool> names_changed{false};  // the host is told at the next run
};

void copy_path(char* to, const char* from, size_t length) {
  if (length >= PATH_SIZE) length = PATH_SIZE - 1;
  std::memcpy(to, from, length);
  to[length] = '\0';
}

void set_chosen(Plugin* p, const char* path) {
  const std::lock_guard<std::mutex> lock(p->chosen_lock);
  copy_path(p->chosen, path, std::strlen(path));
}

void get_chosen(Plugin* p, char* path) {
  const std::lock_guard<std::mutex> lock(p->chosen_lock);
  copy_path(path, p->chosen, std::strlen(p->chosen));
}

// The synthesizer's messages into the host's log (on the thread of a call
// that is not a render: the worker's, or restore's).
void log_message(void* user, int type, const char* text) {
  auto* p = static_cast<Plugin*>(user);
  if (type == QUAVELIN_MSG_ERROR)
    lv2_log_error(&p->logger, "quavelin: %s\n", text);
  else if (type == QUAVELIN_MSG_WARNING)
    lv2_log_warning(&p->logger, "quavelin: %s\n", text);
  else
    lv2_log_trace(&p->logger, "quavelin: %s\n", text);
}

// ---- Bank and program names ----

void append_escaped(std::string& to, const char* text) {
  for (; *text; text++) {
    switch (*text) {
      case '&': to += "&amp;"; break;
      case '<': to += "&lt;"; break;
      case '>': to += "&gt;"; break;
      case '"': to += "&quot;"; break;
      default: to += (static_cast<unsigned char>(*text) < 0x20) ? ' ' : *text;
    }
  }
}

std::string model_name(const Plugin* p) {
  char name[64];
  std::snprintf(name, sizeof name, "Quavelin %p", static_cast<const void*>(p));  // one model per instance
  return name;
}

// The programs of one channel name set: a bank element for each bank, its
// bank select (controller 0, the font's bank; 32 at 0) before the programs.
struct NameSets {
  std::string melodic, kits;
  int bank_open = -1;
  bool kits_open = false;
};

void visit_program(void* user, int bank, int program, const char* name) {
  auto* sets = static_cast<NameSets*>(user);
  std::string& to = bank == DRUM_KIT_BANK ? sets->kits : sets->melodic;
  const bool new_bank = bank == DRUM_KIT_BANK ? !sets->kits_open : bank != sets->bank_open;
  if (new_bank) {
    if (bank != DRUM_KIT_BANK && sets->bank_open >= 0) to += "</PatchNameList></PatchBank>\n";
    char head[256];
    const int select = bank == DRUM_KIT_BANK ? 0 : bank;
    std::snprintf(head, sizeof head,
                  "<PatchBank Name=\"%s %d\"><MIDICommands><ControlChange Control=\"0\" Value=\"%d\"/>"
                  "<ControlChange Control=\"32\" Value=\"0\"/></MIDICommands><PatchNameList>\n",
                  bank == DRUM_KIT_BANK ? "Drum kits" : "Bank", bank == DRUM_KIT_BANK ? 0 : bank, select);
    to += head;
    if (bank == DRUM_KIT_BANK) sets->kits_open = true; else sets->bank_open = bank;
  }
  char patch[64];
  std::snprintf(patch, sizeof patch, "<Patch Number=\"%d\" Name=\"", program);
  to += patch;
  append_escaped(to, name);
  std::snprintf(patch, sizeof patch, "\" ProgramChange=\"%d\"/>\n", program);
  to += patch;
}

std::string channel_set(const char* name, const std::string& banks, bool drums) {
  std::string set = std::string("<ChannelNameSet Name=\"") + name + "\"><AvailableForChannels>\n";
  for (int channel = 1; channel <= 16; channel++) {
    const bool available = (channel == DRUM_CHANNEL) == drums;
    set += "<AvailableChannel Channel=\"" + std::to_string(channel) + "\" Available=\"" +
           (available ? "true" : "false") + "\"/>\n";
  }
  set += "</AvailableForChannels>\n" + banks;
  if (!banks.empty()) set += "</PatchNameList></PatchBank>\n";
  return set + "</ChannelNameSet>\n";
}

// The document naming every bank and program the synthesizer's font plays.
std::string names_document(const Plugin* p, quavelin_synth* synth) {
  NameSets sets;
  quavelin_font_programs(synth, visit_program, &sets);
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE MIDINameDocument PUBLIC \"-//MIDI Manufacturers Association//DTD MIDINameDocument 1.0//EN\" "
      "\"http://www.midi.org/dtds/MIDINameDocument10.dtd\">\n"
      "<MIDINameDocument>\n<Author>Quavelin</Author>\n<MasterDeviceNames>\n<Manufacturer>Quavelin</Manufacturer>\n"
      "<Model>";
  append_escaped(doc, model_name(p).c_str());
  doc += "</Model>\n<CustomDeviceMode Name=\"Default\">\n<ChannelNameSetAssignments>\n";
  for (int channel = 1; channel <= 16; channel++)
    doc += "<ChannelNameSetAssign Channel=\"" + std::to_string(channel) + "\" NameSet=\"" +
           (channel == DRUM_CHANNEL ? "Drum kits" : "Programs") + "\"/>\n";
  doc += "</ChannelNameSetAssignments>\n</CustomDeviceMode>\n";
  doc += channel_set("Programs", sets.melodic, false);
  doc += channel_set("Drum kits", sets.kits, true);
  return doc + "</MasterDeviceNames>\n</MIDINameDocument>\n";
}

void keep_names(Plugin* p, quavelin_synth* synth) {
  std::string doc = names_document(p, synth);
  const std::lock_guard<std::mutex> lock(p->names_lock);
  p->names.swap(doc);
}

// The extension's calls, on the host's threads (never the audio thread).
char* midnam_document(LV2_Handle handle) {
  auto* p = static_cast<Plugin*>(handle);
  const std::lock_guard<std::mutex> lock(p->names_lock);
  return p->names.empty() ? nullptr : strdup(p->names.c_str());
}
char* midnam_model(LV2_Handle handle) { return strdup(model_name(static_cast<Plugin*>(handle)).c_str()); }
void midnam_free(char* text) { std::free(text); }

// A synthesizer playing the font, every preset loaded; null after logging why.
Loaded* load_font(Plugin* p, const char* path) {
  if (!*path) {
    lv2_log_warning(&p->logger, "quavelin: no SoundFont chosen and %s is not there: silent until one is chosen\n",
                    DEFAULT_FONT);
    return nullptr;
  }
  quavelin_synth* synth = quavelin_new(p->config, unsigned(p->rate), 0);
  if (!synth) {
    lv2_log_error(&p->logger, "quavelin: %s\n", quavelin_error(nullptr));
    return nullptr;
  }
  quavelin_set_message_callback(synth, log_message, p);
  // A pool of the most voices, so that the control moves within it while playing.
  quavelin_set_option(synth, QUAVELIN_OPT_FONT_VOICES, MAX_VOICES);
  quavelin_set_live_option(synth, QUAVELIN_OPT_FONT_VOICES, p->voices.load(std::memory_order_relaxed));
  quavelin_set_option(synth, QUAVELIN_OPT_REVERB_LEVEL, p->reverb_level.load(std::memory_order_relaxed));
  quavelin_set_option(synth, QUAVELIN_OPT_CHORUS_LEVEL, p->chorus_level.load(std::memory_order_relaxed));
  if (quavelin_add_soundfont(synth, path) != 0 || quavelin_preload(synth) != 0) {
    lv2_log_error(&p->logger, "quavelin: %s: %s\n", path, quavelin_error(synth));
    quavelin_delete(synth);
    return nullptr;
  }
  auto* loaded = new (std::nothrow) Loaded{synth, {}};
  if (!loaded) {
    quavelin_delete(synth);
    return nullptr;
  }
  copy_path(loaded->path, path, std::strlen(path));
  keep_names(p, synth);
  lv2_log_note(&p->logger, "quavelin: playing %s\n", path);
  return loaded;
}

void delete_loaded(Loaded* loaded) {
  if (!loaded) return;
  quavelin_delete(loaded->synth);
  delete loaded;
}

// The font a load message names, else the one chosen last.
Loaded* load_asked_font(Plugin* p, const WorkLoad* load, uint32_t size) {
  char path[PATH_SIZE];
  const size_t length = size > sizeof(uint32_t) ? strnlen(load->path, size - sizeof(uint32_t)) : 0;
  if (length > 0) {
    copy_path(path, load->path, length);
    set_chosen(p, path);
  } else {
    get_chosen(p, path);
  }
  return load_font(p, path);
}

// ---- Audio thread ----

bool ask_load(Plugin* p, const char* path, uint32_t length) {
  WorkLoad load;
  load.kind = WORK_LOAD;
  if (length >= PATH_SIZE) return false;
  std::memcpy(load.path, path, length);
  load.path[length] = '\0';
  return p->schedule &&
         p->schedule->schedule_work(p->schedule->handle, uint32_t(sizeof(uint32_t) + length + 1), &load) ==
             LV2_WORKER_SUCCESS;
}

// A 0..1 control as an effect's return level.
int effect_level(float control) {
  const float c = control < 0.0f ? 0.0f : control > 1.0f ? 1.0f : control;
  return int(std::lround(c * 127.0f));
}

// A control's new value to the synthesizer playing, once (it takes effect at
// its next render; nothing waits or allocates).
void give_control(Plugin* p, int option, int value, int* given) {
  if (!p->current || value == *given) return;
  if (quavelin_set_live_option(p->current->synth, option, value) == 0) *given = value;
}

void follow_controls(Plugin* p) {
  const float db = *p->controls[PORT_GAIN];
  if (db != p->gain_db_seen) {
    p->gain_db_seen = db;
    p->gain_target = db <= MIN_GAIN_DB ? 0.0f : std::pow(10.0f, db / 20.0f);
  }
  int voices = int(std::lround(*p->controls[PORT_VOICES]));
  voices = voices < MIN_VOICES ? MIN_VOICES : voices > MAX_VOICES ? MAX_VOICES : voices;
  const int reverb = effect_level(*p->controls[PORT_REVERB]);
  const int chorus = effect_level(*p->controls[PORT_CHORUS]);
  p->voices.store(voices, std::memory_order_relaxed);
  p->reverb_level.store(reverb, std::memory_order_relaxed);
  p->chorus_level.store(chorus, std::memory_order_relaxed);
  give_control(p, QUAVELIN_OPT_FONT_VOICES, voices, &p->voices_given);
  give_control(p, QUAVELIN_OPT_REVERB_LEVEL, reverb, &p->reverb_given);
  give_control(p, QUAVELIN_OPT_CHORUS_LEVEL, chorus, &p->chorus_given);
}

// Hands a synthesizer to the worker to be deleted; false when its queue is full.
bool give_to_worker(Plugin* p, Loaded* loaded) {
  const WorkDelete remove{WORK_DELETE, loaded};
  return p->schedule->schedule_work(p->schedule->handle, sizeof remove, &remove) == LV2_WORKER_SUCCESS;
}

void render_into(Loaded* loaded, float* buffer, uint32_t frames) {
  if (!loaded || quavelin_render_live_f32(loaded->synth, buffer, long(frames)) != long(frames))
    std::memset(buffer, 0, sizeof(float) * 2 * frames);
}

// The font given up, mixed in under the new one as it fades out; once faded
// it goes to the worker (or waits for room in the worker's queue).
void mix_fading(Plugin* p, uint32_t frames) {
  if (!p->fading) return;
  if (p->fade_left > 0) {
    render_into(p->fading, p->fade_buffer, frames);
    for (uint32_t i = 0; i < frames && p->fade_left > 0; i++, p->fade_left--) {
      const float weight = float(p->fade_left) / float(p->fade_frames);
      for (uint32_t c = 0; c < 2; c++)
        p->interleaved[2 * i + c] = p->interleaved[2 * i + c] * (1.0f - weight) + p->fade_buffer[2 * i + c] * weight;
    }
  }
  if (p->fade_left == 0 && give_to_worker(p, p->fading)) p->fading = nullptr;
}

void render_chunk(Plugin* p, uint32_t from, uint32_t to) {
  const uint32_t frames = to - from;
  if (frames == 0) return;
  render_into(p->current, p->interleaved, frames);
  mix_fading(p, frames);
  float gain = p->gain;
  for (uint32_t i = 0; i < frames; i++) {
    gain += (p->gain_target - gain) * GAIN_GLIDE;
    p->left[from + i] = p->interleaved[2 * i] * gain;
    p->right[from + i] = p->interleaved[2 * i + 1] * gain;
  }
  p->gain = gain;
}

// Renders up to frame `until`, a chunk at a time from `*done`.
void render_until(Plugin* p, uint32_t* done, uint32_t until) {
  while (*done < until) {
    const uint32_t end = until - *done > CHUNK_FRAMES ? *done + CHUNK_FRAMES : until;
    render_chunk(p, *done, end);
    *done = end;
  }
}

void take_object(Plugin* p, const LV2_Atom_Object* object) {
  if (object->body.otype == p->uris.patch_get) {
    p->tell_path = true;
    return;
  }
  if (object->body.otype != p->uris.patch_set) return;
  const LV2_Atom* property = nullptr;
  const LV2_Atom* value = nullptr;
  lv2_atom_object_get(object, p->uris.patch_property, &property, p->uris.patch_value, &value, 0);
  if (!property || property->type != p->uris.atom_urid ||
      reinterpret_cast<const LV2_Atom_URID*>(property)->body != p->uris.soundfont)
    return;
  if (!value || value->type != p->uris.atom_path || value->size == 0) return;
  ask_load(p, static_cast<const char*>(LV2_ATOM_BODY_CONST(value)),
           uint32_t(strnlen(static_cast<const char*>(LV2_ATOM_BODY_CONST(value)), value->size)));
}

void tell_path(Plugin* p) {
  if (!p->current) return;
  LV2_Atom_Forge_Frame frame;
  lv2_atom_forge_frame_time(&p->forge, 0);
  lv2_atom_forge_object(&p->forge, &frame, 0, p->uris.patch_set);
  lv2_atom_forge_key(&p->forge, p->uris.patch_property);
  lv2_atom_forge_urid(&p->forge, p->uris.soundfont);
  lv2_atom_forge_key(&p->forge, p->uris.patch_value);
  lv2_atom_forge_path(&p->forge, p->current->path, uint32_t(std::strlen(p->current->path)));
  lv2_atom_forge_pop(&p->forge, &frame);
}

// ---- The descriptor's functions ----

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundle_path, const LV2_Feature* const* features) {
  auto* p = new (std::nothrow) Plugin;
  if (!p) return nullptr;
  p->rate = rate;
  p->fade_frames = uint32_t(rate * FADE_SECONDS) + 1;
  LV2_Log_Log* log = nullptr;
  for (int i = 0; features && features[i]; i++) {
    if (!std::strcmp(features[i]->URI, LV2_URID__map)) p->map = static_cast<LV2_URID_Map*>(features[i]->data);
    if (!std::strcmp(features[i]->URI, LV2_WORKER__schedule))
      p->schedule = static_cast<LV2_Worker_Schedule*>(features[i]->data);
    if (!std::strcmp(features[i]->URI, LV2_LOG__log)) log = static_cast<LV2_Log_Log*>(features[i]->data);
    if (!std::strcmp(features[i]->URI, MIDNAM_UPDATE_URI))
      p->names_update = static_cast<const MidnamUpdate*>(features[i]->data);
  }
  lv2_log_logger_init(&p->logger, p->map, log);
  if (!p->map || !p->schedule) {
    lv2_log_error(&p->logger, "quavelin: the host gives no URID map or worker\n");
    delete p;
    return nullptr;
  }
  std::snprintf(p->config, sizeof p->config, "%s/%s", bundle_path, FONTS_ONLY_CONFIG);
  LV2_URID_Map* map = p->map;
  p->uris = Uris{map->map(map->handle, LV2_ATOM__Path),        map->map(map->handle, LV2_ATOM__URID),
                 map->map(map->handle, LV2_ATOM__Object),      map->map(map->handle, LV2_MIDI__MidiEvent),
                 map->map(map->handle, LV2_PATCH__Set),        map->map(map->handle, LV2_PATCH__Get),
                 map->map(map->handle, LV2_PATCH__property),   map->map(map->handle, LV2_PATCH__value),
                 map->map(map->handle, SOUNDFONT_URI)};
  lv2_atom_forge_init(&p->forge, map);
  if (access(DEFAULT_FONT, R_OK) == 0) set_chosen(p, DEFAULT_FONT);
  return p;
}

void connect_port(LV2_Handle handle, uint32_t port, void* data) {
  auto* p = static_cast<Plugin*>(handle);
  switch (port) {
    case PORT_EVENTS: p->events = static_cast<const LV2_Atom_Sequence*>(data); break;
    case PORT_NOTIFY: p->notify = static_cast<LV2_Atom_Sequence*>(data); break;
    case PORT_LEFT: p->left = static_cast<float*>(data); break;
    case PORT_RIGHT: p->right = static_cast<float*>(data); break;
    default:
      if (port < PORT_COUNT) p->controls[port] = static_cast<const float*>(data);
  }
}

void activate(LV2_Handle handle) { static_cast<Plugin*>(handle)->active = true; }
void deactivate(LV2_Handle handle) { static_cast<Plugin*>(handle)->active = false; }

void run(LV2_Handle handle, uint32_t frames) {
  auto* p = static_cast<Plugin*>(handle);
  if (!p->load_asked.load(std::memory_order_relaxed)) p->load_asked.store(ask_load(p, "", 0), std::memory_order_relaxed);
  follow_controls(p);
  const uint32_t notify_room = p->notify->atom.size;
  lv2_atom_forge_set_buffer(&p->forge, reinterpret_cast<uint8_t*>(p->notify), notify_room);
  LV2_Atom_Forge_Frame sequence;
  lv2_atom_forge_sequence_head(&p->forge, &sequence, 0);
  if (p->tell_path) {
    tell_path(p);
    p->tell_path = false;
  }
  if (p->names_update && p->names_changed.exchange(false, std::memory_order_relaxed))
    p->names_update->update(p->names_update->handle);
  uint32_t done = 0;
  LV2_ATOM_SEQUENCE_FOREACH(p->events, event) {
    const uint32_t at = event->time.frames < int64_t(frames) ? uint32_t(event->time.frames) : frames - 1;
    if (event->body.type == p->uris.midi_event && event->body.size > 0) {
      if (at >= done + CHUNK_FRAMES) render_until(p, &done, at - at % CHUNK_FRAMES);
      if (p->current) quavelin_send_midi(p->current->synth, LV2_ATOM_BODY_CONST(&event->body), event->body.size, long(at - done));
    } else if (event->body.type == p->uris.atom_object) {
      take_object(p, reinterpret_cast<const LV2_Atom_Object*>(&event->body));
    }
  }
  render_until(p, &done, frames);
  lv2_atom_forge_pop(&p->forge, &sequence);
}

LV2_Worker_Status work(LV2_Handle handle, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle target,
                       uint32_t size, const void* data) {
  auto* p = static_cast<Plugin*>(handle);
  if (size < sizeof(WorkHeader)) return LV2_WORKER_ERR_UNKNOWN;
  const auto* header = static_cast<const WorkHeader*>(data);
  if (header->kind == WORK_DELETE && size == sizeof(WorkDelete)) {
    delete_loaded(static_cast<const WorkDelete*>(data)->loaded);
    return LV2_WORKER_SUCCESS;
  }
  if (header->kind != WORK_LOAD) return LV2_WORKER_ERR_UNKNOWN;
  Loaded* loaded = load_asked_font(p, static_cast<const WorkLoad*>(data), size);
  if (!loaded) return LV2_WORKER_SUCCESS;
  if (respond(target, sizeof loaded, &loaded) != LV2_WORKER_SUCCESS) delete_loaded(loaded);
  return LV2_WORKER_SUCCESS;
}

// The new synthesizer plays from here; the one it replaces fades out under
// it (its notes end without a click), then goes to the worker.
LV2_Worker_Status work_response(LV2_Handle handle, uint32_t size, const void* data) {
  auto* p = static_cast<Plugin*>(handle);
  if (size != sizeof(Loaded*)) return LV2_WORKER_ERR_UNKNOWN;
  Loaded* next = nullptr;
  std::memcpy(&next, data, sizeof next);
  // A switch during a fade: the one fading goes at once, if the worker has room.
  if (p->fading && !give_to_worker(p, p->fading)) {
    give_to_worker(p, next);  // no room: the new one goes back instead and nothing changes
    return LV2_WORKER_SUCCESS;
  }
  p->fading = p->current;
  p->fade_left = p->fading ? p->fade_frames : 0;
  p->current = next;
  p->voices_given = p->reverb_given = p->chorus_given = -1;  // the next run gives the controls as they are now
  p->tell_path = true;
  p->names_changed.store(true, std::memory_order_relaxed);
  return LV2_WORKER_SUCCESS;
}

void cleanup(LV2_Handle handle) {
  auto* p = static_cast<Plugin*>(handle);
  delete_loaded(p->fading);
  delete_loaded(p->current);
  delete p;
}

// ---- State: the font's path ----

LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t,
                      const LV2_Feature* const* features) {
  auto* p = static_cast<Plugin*>(handle);
  LV2_State_Map_Path* map_path = nullptr;
  for (int i = 0; features && features[i]; i++)
    if (!std::strcmp(features[i]->URI, LV2_STATE__mapPath))
      map_path = static_cast<LV2_State_Map_Path*>(features[i]->data);
  char path[PATH_SIZE];
  get_chosen(p, path);
  if (!*path) return LV2_STATE_SUCCESS;
  char* abstract = map_path ? map_path->abstract_path(map_path->handle, path) : nullptr;
  const char* kept = abstract ? abstract : path;
  const LV2_State_Status status = store(state, p->uris.soundfont, kept, std::strlen(kept) + 1, p->uris.atom_path,
                                        LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
  std::free(abstract);
  return status;
}

LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state, uint32_t,
                         const LV2_Feature* const* features) {
  auto* p = static_cast<Plugin*>(handle);
  LV2_State_Map_Path* map_path = nullptr;
  for (int i = 0; features && features[i]; i++)
    if (!std::strcmp(features[i]->URI, LV2_STATE__mapPath))
      map_path = static_cast<LV2_State_Map_Path*>(features[i]->data);
  size_t size = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  const void* value = retrieve(state, p->uris.soundfont, &size, &type, &flags);
  if (!value || type != p->uris.atom_path) return LV2_STATE_SUCCESS;  // the font stays as it is
  char* absolute = map_path ? map_path->absolute_path(map_path->handle, static_cast<const char*>(value)) : nullptr;
  const char* path = absolute ? absolute : static_cast<const char*>(value);
  set_chosen(p, path);
  std::free(absolute);
  // Before activation (a session's start) the font loads here and now. While
  // running, the next run asks its worker for the font chosen now: restore may
  // run beside run() (thread-safe restore), and a host's worker handed to
  // restore is not one every host sets up.
  if (p->active) {
    p->load_asked.store(false, std::memory_order_relaxed);
    return LV2_STATE_SUCCESS;
  }
  // The host runs restore apart from run(), so the load may take its time.
  char chosen[PATH_SIZE];
  get_chosen(p, chosen);
  Loaded* loaded = load_font(p, chosen);
  if (loaded) {
    delete_loaded(p->current);
    p->current = loaded;
    p->voices_given = p->reverb_given = p->chorus_given = -1;
    p->tell_path = true;
    p->names_changed.store(true, std::memory_order_relaxed);
  }
  p->load_asked.store(true, std::memory_order_relaxed);
  return LV2_STATE_SUCCESS;
}

const void* extension_data(const char* uri) {
  static const LV2_Worker_Interface worker = {work, work_response, nullptr};
  static const LV2_State_Interface state = {save, restore};
  static const MidnamInterface names = {midnam_document, midnam_model, midnam_free};
  if (!std::strcmp(uri, MIDNAM_INTERFACE_URI)) return &names;
  if (!std::strcmp(uri, LV2_WORKER__interface)) return &worker;
  if (!std::strcmp(uri, LV2_STATE__interface)) return &state;
  return nullptr;
}

const LV2_Descriptor descriptor = {PLUGIN_URI, instantiate, connect_port, activate,
                                   run,        deactivate,  cleanup,      extension_data};

}  // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  return index == 0 ? &descriptor : nullptr;
}
