// Audio output, public face: the output mode record, the format flags, the
// registry and the current mode. Converters, file helpers and the WAVE layout
// are in output/output_internal.h.
// Threads: the player thread calls a mode's operations; a mode that runs a
// thread of its own shares with it only std::atomic words or guarded data.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

enum FormatFlag {
  FMT_MONO = 1,       // one channel; else left/right interleaved
  FMT_SIGNED = 2,     // signed samples; else offset by half the range
  FMT_16BIT = 4,      // 16-bit samples; else 8-bit
  FMT_ULAW = 8,       // mu-law encoded 8-bit samples
  FMT_BYTESWAP = 16,  // 16-bit samples high byte first
};

constexpr int32_t DEFAULT_FORMAT = FMT_SIGNED | FMT_16BIT;
constexpr int32_t DEFAULT_SAMPLE_RATE = 22050;
constexpr int32_t OPUS_DEFAULT_RATE = 48000;  // Ogg Opus's rate when none is chosen

constexpr int OUTPUT_TAG_SIZE = 256;  // bytes of a tag text, with its zero

struct sf_private_tag;     // the compressed modes' encoder
struct OggPageGathering;   // the Ogg modes' page being gathered (output/compressed_file.cpp)

// What a file mode keeps of its own between operations. It lives inside the
// mode's record, by value, so that a copy of a record (a synthesizer's own,
// a batch job's) is a mode of its own and two copies can write at once.
struct FileModeState {
  // Bytes the system took since opening (the WAVE mode's header included),
  // counted by every write to the mode's handle, whichever mode's write sent them.
  uint64_t file_bytes_taken;
  // Compressed modes: the encoder (null while closed), where it is in the
  // file and how far the file goes, and 1 once the tags went to it.
  sf_private_tag* encoder;
  int64_t position;
  int64_t length;
  int tagged;
  // Ogg modes: the serial number every page is written with, and the page
  // being gathered (allocated by open, freed by close).
  uint32_t stream_serial;
  OggPageGathering* page;
  // WAVE and raw modes: the file chunk being gathered (allocated by open,
  // freed by close).
  struct OutputStaging* staging;
  // The song's tags and a stable hash of its name, set before its first
  // samples ("" and 0: none).
  char title[OUTPUT_TAG_SIZE];
  char copyright[OUTPUT_TAG_SIZE];
  uint32_t song_hash;
  // The name the file gets once it is complete, when it is written under
  // another first (a batch's NAME.part); null: the file's own name.
  const char* final_name;
};

// One output mode: settings, then a fixed table of operations, each taking
// the record it acts on; a mode keeps its state in that record (or, for the
// two that drive a device or server of which there is one, beside it).
struct OutputMode {
  int32_t sample_rate;       // Hz
  int32_t format;            // FMT_* flags; reduced by open to what is really written
  int32_t handle;            // file descriptor: -1 before opening, 1 for standard output
  int32_t buffer_fragments;  // device buffers (device mode only)
  int32_t dynamic_priority;  // 1: the device mode may raise the player's priority
  const char* description;
  char letter;               // selects the mode after -O
  const char* file_name;     // "-" means standard output

  int (*open)(OutputMode* self);  // 0, or -1 after reporting why
  void (*close)(OutputMode* self);
  void (*write_samples)(OutputMode* self, int32_t* samples, int32_t frames);  // may overwrite samples
  void (*drain)(OutputMode* self);
  void (*discard)(OutputMode* self);
  int32_t period_frames;     // frames per device period (live playing); 0 = AUDIO_BLOCK_FRAMES
  // Any thread (a front end's pause button, the window thread's position
  // display). pause halts what the mode has queued where it is and resume
  // continues it; position is the bytes the listener has heard through the
  // mode, wrapping at 2^32 (only differences count). Null in modes with no
  // queue of their own and no listener (the files).
  void (*pause)(OutputMode* self) = nullptr;
  void (*resume)(OutputMode* self) = nullptr;
  uint32_t (*position)(OutputMode* self) = nullptr;
  // The owner's record, for modes that hand their samples to it (the
  // library's frames, test doubles); null in the program's own modes.
  void* context = nullptr;
  // Where the mode reports (null: the installed sink): its synthesizer's messages.
  const struct MessageTarget* messages = nullptr;
  // The error number of the first failed write of a file mode (or EIO for a
  // sound device lost for longer than DEVICE_LOSS_LIMIT_MS), 0 while none: the
  // player stops at the next block and the program ends with status 2.
  int32_t write_error = 0;
  FileModeState file = {};
};

extern OutputMode device_output;  // letter d, the default
extern OutputMode wave_output;    // letter w
extern OutputMode raw_output;     // letter r
extern OutputMode jack_output;    // letter j
extern OutputMode flac_output;    // letter f
extern OutputMode vorbis_output;  // letter v
extern OutputMode opus_output;    // letter o

// The compressed file mode chosen by an output name's ending (".flac", ".ogg",
// ".oga", ".opus"), or null for any other name.
OutputMode* compressed_mode_for_name(const char* file_name);
// The song about to be written through mode, before its first samples: its
// name, title and copyright ("" or null: none). The compressed file modes
// write the title and copyright as tags; the Ogg modes number their stream
// from the song's name and the output's.
void set_output_song(OutputMode* mode, const char* song_name, const char* title, const char* copyright);

// The registry in selection order, null-terminated, and the current mode.
extern OutputMode* const output_mode_list[];
// One synthesizer's output: the mode it writes through (whose write_error is
// the output's first failed write), and whether it is paused.
struct OutputState {
  OutputMode* current_output;
  // 1 while the output is paused: the player's next block waits for resume.
  std::atomic<int> held;
  uint64_t frames_written;  // handed to the modes since the output was made
};
// Output state for a synthesizer that writes through mode; null when memory
// runs out. Freed by delete_output_state.
OutputState* new_output_state(OutputMode* mode);
void delete_output_state(OutputState* output);

// The player's way to hand a block to the current mode: while the output is
// paused it waits for resume first, so nothing is written while paused.
void write_to_output(OutputState& output, int32_t* samples, int32_t frames);
// The current mode's drain (what it queued plays out) and discard (what it
// queued is dropped).
void drain_output(OutputState& output);
void discard_output(OutputState& output);
// Pause and resume the synthesizer's output from any thread: the current
// mode halts what it has queued (the sound device stops where it is) and the
// player holds before its next block, so every other request waits its turn.
// Each undoes the other; repeating one changes nothing.
void pause_output(OutputState& output);
void resume_output(OutputState& output);
// 1 while the output is paused.
int output_paused(const OutputState& output);
// The bytes heard through the current mode (see OutputMode::position); 0 for
// a mode with no listener.
uint32_t output_position(const OutputState& output);
// The current mode's first failed write (0: none).
inline int output_write_error(const OutputState& output) { return output.current_output->write_error; }

// Restore every output mode record of the registry to its start values.
void reset_output_modes();

// Values in a block of frames: frames x 2, or frames when FMT_MONO is set.
int32_t values_in_frames(int32_t format, int32_t frames);

// Applies one format letter that follows the mode letter of -O ('1' '8' 'M' 'S'
// 'U' 'l' 's' 'u' 'x' 'n') to the mode's flags; -1 for a letter not in that set.
int apply_format_letter(OutputMode* mode, char letter);

// ---- The sound device mode, shared with the control panel ----
constexpr int DEVICE_MIN_BUFFERS = 2;           // fewer cannot work: the first write would wait forever
constexpr int DEVICE_NO_PRIORITY_BUFFERS = 9;   // with this many buffers or fewer the priority never moves
constexpr int DEVICE_PRIORITY_BOOST = 30;       // the player thread's raise while the device runs low
constexpr int DEVICE_DRAIN_TIMEOUT_MS = 6000;   // drain gives up after this long
constexpr const char* DEVICE_DEFAULT_NAME = "default";  // ALSA device when -o names none
constexpr int DEVICE_LOSS_LIMIT_MS = 2000;      // a device lost for longer than this ends playing

// The device the mode opened (null while it is not open), for the control
// panel's notifications of another program taking it.
extern std::atomic<AudioDevice*> output_device;

// Times the device ran dry while playing (not while draining), since start-up.
extern std::atomic<uint32_t> device_underruns;

// On the thread that writes, while the mode is open: returns once the next
// write would not wait for a free buffer, so that a live player can take its
// events and render just before writing rather than a whole period before.
void device_wait_for_room(const OutputMode* mode);

// ---- The JACK audio mode ----
// Ports out_left and out_right of the client "quavelin", at the server's rate
// and period. Songs are written into a ring the process callback empties;
// live playing renders in the process callback itself through a renderer.
using JackRender = void (*)(float* left, float* right, uint32_t frames, void* context);
// Set on the main thread while the mode is open; null goes back to the ring.
void jack_output_set_renderer(JackRender render, void* context);
// 1: the ports are connected to the server's playback ports at opening (--no-connect: 0).
extern int jack_auto_connect;
// Frames per JACK cycle while the mode is open, else 0.
uint32_t jack_output_period();
// Mix values (16-bit full scale at the converters' scale) to the two ports'
// floats, through the 16-bit converter so that a recording equals a render
// to a file sample for sample. Mono values go to both ports.
void mix_to_float(const int32_t* mix, uint32_t frames, int mono, float* left, float* right);

// A song's stems written as files beside its mix (output/stem_files.cpp):
// BASE.chNN.EXT for each channel that sounds (BASE.trNN.EXT for each track,
// with tracks), through copies of the mix's opened mode. write_stem_files takes each block as the engine's stem sink
// hands it (stems[c], bit c of sounded once channel c sounded). Deleting
// closes the files, names them when the song is complete (else removes
// them), and returns the first write error (0: none). One thread at a time.
constexpr int STEM_FILE_CHANNELS = 32;  // the engine's stems: 16 channels, or up to 32 tracks
struct StemFiles;
StemFiles* new_stem_files(const OutputMode* mix, const char* base, const char* extension, bool tracks = false);
void write_stem_files(void* context, const int32_t* const* stems, uint32_t sounded, int32_t frames);
int delete_stem_files(StemFiles* files, bool complete);
