// The library's records as its other files see them: the engine and song
// steps behind a handle, and the synthesizer's last error. For library/ only.
#pragma once

#include <cstdarg>

#include "quavelin/quavelin.h"

struct EngineState;
struct SongSteps;

// What a handle stands for; engine null when it stands for nothing (the
// thread's error then says why).
struct LibraryTarget {
  EngineState* engine;
  SongSteps* steps;   // the song's steps, or null for a synthesizer
  void* owner;        // the synthesizer's record, for library_error
  long pending_frames;  // of a song: frames rendered but not handed over yet
};
// A song's or a synthesizer's target, with the notices of the last render
// calls handed on first (neither is a render call).
LibraryTarget library_song_target(quavelin_song* handle);
LibraryTarget library_song_target_const(const quavelin_song* handle);  // no notices handed on
LibraryTarget library_synth_target(quavelin_synth* handle);
// Sets the target's synthesizer's last error.
[[gnu::format(printf, 2, 3)]] void library_error(const LibraryTarget& target, const char* format, ...);
// Names a font whose bytes are copied, for the synthesizer's next song; 0, or
// -1 (out of memory, with the error set).
int library_add_font_bytes(const LibraryTarget& target, const void* data, size_t size);
