// Audio output, inside view: the sample converters, the helpers of the file
// modes and the WAVE layout. For the output modes' own files and their tests;
// other folders include output/output.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "output/output.h"

constexpr int ULAW_TABLE_SIZE = 8192;   // one byte per 13-bit value -4096..4095
constexpr int ULAW_LOWEST = -4096;      // index 0 of the table
constexpr int ULAW_HIGHEST = 4095;
constexpr int WAVE_HEADER_BYTES = 44;
constexpr int WAVE_RIFF_SIZE_OFFSET = 4;   // RIFF chunk size: data bytes + 36
constexpr int WAVE_DATA_SIZE_OFFSET = 40;  // data chunk size: data bytes
constexpr uint32_t WAVE_UNKNOWN_SIZE = 0xFFFFFFFF;  // size field until the file is closed
constexpr int OUTPUT_FILE_PERMISSIONS = 0644;       // owner read/write, others read
constexpr int STANDARD_OUTPUT_HANDLE = 1;

// Restore one mode's record to its start values.
void reset_device_output();
void reset_wave_output();
void reset_raw_output();
void reset_jack_output();
void reset_compressed_outputs();  // FLAC, Ogg Vorbis and Ogg Opus

// Converters: count int32 values (16-bit full scale at +-2^28) into bytes at out.
// out may be the start of samples itself: each value is read before its bytes are written.
using SampleConverter = void (*)(const int32_t* samples, int32_t count, void* out);
void to_s8(const int32_t* samples, int32_t count, void* out);
void to_u8(const int32_t* samples, int32_t count, void* out);
void to_s16(const int32_t* samples, int32_t count, void* out);
void to_u16(const int32_t* samples, int32_t count, void* out);
void to_s16_swapped(const int32_t* samples, int32_t count, void* out);
void to_u16_swapped(const int32_t* samples, int32_t count, void* out);
void to_ulaw(const int32_t* samples, int32_t count, void* out);

// The mu-law byte for a signed 13-bit value, -4096..4095.
uint8_t ulaw_byte(int value);

// The converter and the bytes per value that the format flags choose.
SampleConverter choose_converter(int32_t format);
int bytes_per_value(int32_t format);

// ---- Helpers of the file modes ----
// Opens mode->file_name for writing ("-": standard output) into mode->handle.
// Returns 0, or reports "%s: %s" and returns -1.
int open_output_file(OutputMode* mode);
// Writes count bytes to handle, repeating after a signal and after a short write.
// Returns 0, or the error number of the write that failed. When accepted is
// given it receives the bytes the system took, all of them or fewer on failure.
int write_output(int handle, const void* bytes, size_t count, size_t* accepted = nullptr);
// write_output to the mode's handle; the first failure of the run other than a
// closed pipe is kept in mode->write_error and reported as "%s: %s". Returns
// the bytes the system took, and counts them in mode->file.file_bytes_taken.
size_t write_mode_output(OutputMode* mode, const void* bytes, size_t count);
// Sends what write_staged_output gathered for the mode, then closes
// mode->handle unless it is standard output; the handle becomes -1.
void close_output_file(OutputMode* mode);

// ---- Staged writes of the WAVE and raw modes ----
// Bytes for a regular file gather in one chunk and go out FILE_CHUNK_BYTES at
// a time, the same bytes in far fewer system calls; a pipe or terminal takes
// them as they come. Each mode gathers its own chunk. Failures are reported as
// write_mode_output does.
constexpr size_t FILE_CHUNK_BYTES = 256 * 1024;
// open_output_file for a mode that stages its writes, with the mode's chunk
// (kept until close_output_file). Returns 0, or reports and returns -1.
int open_staged_output_file(OutputMode* mode);
// Returns the bytes the system took during the call (fewer than count when
// they were kept for later).
size_t write_staged_output(OutputMode* mode, const void* bytes, size_t count);
// write_staged_output of count samples put through convert (to the mode's
// format): for a regular file they are converted straight into the chunk,
// otherwise in place in samples and written.
size_t write_converted_output(OutputMode* mode, SampleConverter convert, int32_t* samples,
                              int32_t count);
// Sends what is gathered for the mode; returns the bytes the system took.
size_t flush_staged_output(OutputMode* mode);

// ---- The compressed file modes' shared part (output/compressed_file.cpp) ----
// Their state is the record's FileModeState.
// Opens mode->file_name ("-": standard output) and an encoder of the given
// libsndfile format (container | encoding) over it, 16-bit mono or stereo at
// the mode's rate. Returns 0, or reports "%s: %s" and returns -1.
int open_compressed_file(OutputMode* mode, int encoding);
// Converts to 16 bits and encodes; a failed write is kept in mode->write_error.
void write_compressed_file(OutputMode* mode, int32_t* samples, int32_t frames);
// Ends the stream (the encoder's last blocks) and closes the file.
void close_compressed_file(OutputMode* mode);

// ---- Ogg pages: the Ogg modes write every page with a serial number of their own ----
constexpr int OGG_PAGE_HEADER_BYTES = 27;  // before the segment table
constexpr int OGG_SERIAL_OFFSET = 14;
constexpr int OGG_CRC_OFFSET = 22;
constexpr int OGG_SEGMENT_COUNT_OFFSET = 26;
constexpr int OGG_PAGE_MAX_BYTES = OGG_PAGE_HEADER_BYTES + 255 + 255 * 255;
// The CRC of an Ogg page (polynomial 0x04c11db7, no reflection, start 0),
// taken with the page's CRC field read as zero.
uint32_t ogg_page_crc(const unsigned char* page, size_t bytes);
// The serial number of an Ogg stream: a hash of the output's base name (its
// last path component) and the song's hash, so that the same song rendered
// to the same name gives the same bytes.
uint32_t ogg_stream_serial(const char* output_name, uint32_t song_hash);
// A stable hash of a song's name, its base name only; 0 for none.
uint32_t song_name_hash(const char* song_name);

// ---- The sound device mode's inner state, for the mode and its tests ----
struct DeviceOutputState {
  AudioDevice* device;                // null while closed
  AudioBuffer ring[AUDIO_MAX_BUFFERS];
  int ring_size;                      // n: buffer_fragments at opening
  int low_mark;                       // n / 4: below it the player is raised
  int high_mark;                      // n / 2: above it the player is lowered again
  int next_buffer;                    // ring place to fill next, 0..n-1
  int started;                        // 1 after the first write since opening, drain or discard
  std::atomic<int> queued;            // buffers with the device and not yet reported finished
  std::atomic<int> writer_waiting;    // the writer waits for a free buffer
  std::atomic<int> draining;          // drain waits for the queue to empty
  std::atomic<int> priority_raised;   // the player runs DEVICE_PRIORITY_BOOST above normal
  std::atomic<int> dynamic_priority;  // the mode's dynamic_priority, fixed at opening
  std::atomic<int> device_error;      // error of a device that went away, not yet reported
  std::atomic<int> lost;              // 1 from a device error until a buffer plays again
  int64_t lost_since_ms;              // steady clock when the player first saw it lost; -1: not lost
  EventSem* buffer_event;             // wakes the writer and drain
  ThreadId player_thread;             // the thread that opened the mode
  // Bytes of every buffer the device finished playing, wrapping at 2^32;
  // never reset, since only differences count.
  std::atomic<uint32_t> heard_bytes;
  const MessageTarget* messages;      // the opening mode's
  std::atomic<int> paused;            // 1 from pause until resume (any thread)
};

extern DeviceOutputState device_state;

// The device's event callback (status, buffer, flags): counts finished buffers,
// raises the player's priority while the device runs low, wakes the writer.
int device_buffer_event(int status, AudioBuffer* buffer, int flags, void* context);
