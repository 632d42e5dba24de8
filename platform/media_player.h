// The media player: plays one audio file at a time (anything libsndfile reads)
// on a sound device of its own, opened at the file's rate and channels. Length
// and position are in 1/3000 s. The end of a play is announced by posting
// MEDIA_NOTIFY_MESSAGE to the player queue.
//
// Threads: the player thread opens, plays, pauses, seeks, stops and closes;
// any thread may read the position. A feeder thread of the player decodes
// and hands buffers to the device; the device reports each buffer played on
// a thread of its own.
#pragma once

#include <cstdint>

constexpr uint32_t MEDIA_UNITS_PER_SECOND = 3000;  // lengths and positions: 1/3000 s
constexpr int MEDIA_BUFFER_FRAMES = 2048;          // frames per device buffer
constexpr int MEDIA_BUFFER_COUNT = 4;              // buffers queued on the device at most
// The player queue message that carries a notice (the panel's MEDIA_NOTIFY).
constexpr int32_t MEDIA_NOTIFY_MESSAGE = 0x0500;
// Notification codes, the low half of a MEDIA_NOTIFY's first parameter; the
// user parameter of the play is the high half.
constexpr int MEDIA_NOTIFY_SUCCESSFUL = 0;  // the play reached the end of the file
constexpr int MEDIA_NOTIFY_ERROR = 6;       // the device refused a buffer; the play stopped

// The sound device beneath the media player: 16-bit interleaved samples,
// buffers played in order.
struct MediaDevice {
  // Opens the device at rate (Hz) and channels; done(token) is called, on any
  // thread, once a written buffer has been heard. 0, or -1 (see error_text).
  int (*open)(int32_t rate, int32_t channels, void (*done)(uintptr_t token));
  // Queues frames of samples; the memory is read until done(token) or stop.
  // 0, or -1 when the device failed.
  int (*write)(const int16_t* samples, int32_t frames, uintptr_t token);
  void (*pause)();   // halts where it is; queued audio stays
  void (*resume)();  // goes on where pause halted
  // Drops queued audio at once and leaves the device empty, not paused. Once
  // it returns no buffer is read any more; done may or may not still be
  // called for dropped buffers.
  void (*stop)();
  void (*close)();
  const char* (*error_text)();  // why the last open or write failed
};
extern const MediaDevice* media_device;   // the device used by the next media_open
extern const MediaDevice sound_media_device;  // the system's sound device

// Opens the file and the device; the position is 0, nothing plays. 0, or -1
// with the reason in media_error_text().
int media_open(const char* file_name);
const char* media_error_text();
uint32_t media_length();    // 1/3000 s
uint32_t media_position();  // 1/3000 s of what has been heard; any thread; 0 when closed
// Plays from the position, or goes on after media_pause. When the end is
// reached MEDIA_NOTIFY_MESSAGE is posted with user_parameter << 16 | MEDIA_NOTIFY_SUCCESSFUL.
int media_play(int user_parameter);
int media_pause();
// Stops and moves to position (1/3000 s, limited to the length). A play in
// progress ends without a notice.
int media_seek(uint32_t position);
int media_seek_to_start();
// Stops where it is; no notice follows.
int media_stop();
// Stops, closes the device and the file. Harmless when nothing is open.
void media_close();
// Scales what is decoded from now on by factor (1.0: the file's own samples,
// unchanged), saturating at full scale; buffers already queued keep theirs.
// Any thread; it holds for every later file until changed.
void media_set_gain(float factor);
