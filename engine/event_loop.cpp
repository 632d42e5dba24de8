// The event loop, block rendering and player commands.
#include "engine/engine.h"

int32_t mix_buffer[BLOCK_FRAMES * 2];
int32_t* buffer_cursor = mix_buffer;
int32_t buffered_frames;
PlayEvent* event_list;
PlayEvent* event_cursor;
int32_t song_length;
int32_t play_position;

const char* cmd_name(int) { return "?"; }
int play_one_file(const char*) { return -1; }
int run_event_loop(PlayEvent*, int, int32_t) { return CMD_TUNE_END; }
int produce_samples(int32_t) { return CMD_NONE; }
void render_block(int32_t) {}
int service_commands() { return CMD_NONE; }
void seek_to(int32_t) {}
void replay_controls(int32_t) {}
