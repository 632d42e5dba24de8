// Audio output: the output mode record, format flags, sample converters and the registry.
#pragma once

#include <cstddef>
#include <cstdint>

enum FormatFlag {
  FMT_MONO = 1,       // one channel; else left/right interleaved
  FMT_SIGNED = 2,     // signed samples; else offset by half the range
  FMT_16BIT = 4,      // 16-bit samples; else 8-bit
  FMT_ULAW = 8,       // mu-law encoded 8-bit samples
  FMT_BYTESWAP = 16,  // 16-bit samples high byte first
};

constexpr int32_t DEFAULT_FORMAT = FMT_SIGNED | FMT_16BIT;
constexpr int32_t DEFAULT_SAMPLE_RATE = 22050;

constexpr int ULAW_TABLE_SIZE = 8192;   // one byte per 13-bit value -4096..4095
constexpr int ULAW_LOWEST = -4096;      // index 0 of the table
constexpr int ULAW_HIGHEST = 4095;
constexpr int WAVE_HEADER_BYTES = 44;
constexpr int WAVE_RIFF_SIZE_OFFSET = 4;   // RIFF chunk size: data bytes + 36
constexpr int WAVE_DATA_SIZE_OFFSET = 40;  // data chunk size: data bytes
constexpr uint32_t WAVE_UNKNOWN_SIZE = 0xFFFFFFFF;  // size field until the file is closed
constexpr int OUTPUT_FILE_PERMISSIONS = 0644;       // owner read/write, others read
constexpr int STANDARD_OUTPUT_HANDLE = 1;

// One output mode: settings, then a fixed table of five operations.
struct OutputMode {
  int32_t sample_rate;       // Hz
  int32_t format;            // FMT_* flags; reduced by open to what is really written
  int32_t handle;            // file descriptor: -1 before opening, 1 for standard output
  int32_t buffer_fragments;  // device buffers (device mode only)
  int32_t dynamic_priority;  // 1: the device mode may raise the player's priority
  const char* description;
  char letter;               // selects the mode after -O
  const char* file_name;     // "-" means standard output

  int (*open)();  // 0, or -1 after reporting why
  void (*close)();
  void (*write_samples)(int32_t* samples, int32_t frames);  // may overwrite samples
  void (*drain)();
  void (*discard)();
};

extern OutputMode device_output;  // letter d, the default
extern OutputMode wave_output;    // letter w
extern OutputMode raw_output;     // letter r

// The registry in selection order, null-terminated, and the current mode.
extern OutputMode* const output_mode_list[];
extern OutputMode* current_output;

// Restore every output mode record (and the current pointer) to its start values.
void reset_output_modes();
void reset_device_output();
void reset_wave_output();
void reset_raw_output();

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
// Values in a block of frames: frames x 2, or frames when FMT_MONO is set.
int32_t values_in_frames(int32_t format, int32_t frames);

// Applies one format letter that follows the mode letter of -O ('1' '8' 'M' 'S'
// 'U' 'l' 's' 'u' 'x' 'n') to the mode's flags; -1 for a letter not in that set.
int apply_format_letter(OutputMode* mode, char letter);

// ---- Helpers of the file modes ----
// Opens mode->file_name for writing ("-": standard output) into mode->handle.
// Returns 0, or reports "%s: %s" and returns -1.
int open_output_file(OutputMode* mode);
// Writes count bytes to handle, repeating after a signal and after a short write.
// Returns 0, or the error number of the write that failed.
int write_output(int handle, const void* bytes, size_t count);
// write_output to the mode's handle; the first failure of the run other than a
// closed pipe is kept in output_write_error and reported as "%s: %s".
void write_mode_output(OutputMode* mode, const void* bytes, size_t count);
// The error number of the first failed write of a file mode, 0 while none: the
// player stops at the next block and the program ends with status 2.
extern int output_write_error;
// Closes mode->handle unless it is standard output; the handle becomes -1.
void close_output_file(OutputMode* mode);

// Data bytes the WAVE mode has been handed since it was opened. Counted past
// 32 bits so that a file too long for the header's size fields can be told.
extern uint64_t wave_data_bytes;
