// Channels, voices and note events.
#include "engine/engine.h"

ChannelState channels[MIDI_CHANNELS];
VoiceState voices[VOICE_COUNT];
float master_gain;
int32_t notes_cut;
int32_t notes_lost;

void default_controllers(int) {}
void reset_all_channels() {}
void clear_voices() {}
void show_controllers(int) {}
void release_channel(int) {}
void silence_channel(int) {}
void repan_channel(int) {}
void release_pedal_voices(int) {}
void rebend_channel(int) {}
void regain_channel(int) {}
void handle_note_on(const PlayEvent*) {}
void handle_note_off(const PlayEvent*) {}
void handle_key_pressure(const PlayEvent*) {}
void launch_voice(const PlayEvent*, int) {}
void cut_voice(int) {}
void release_voice(int) {}
void pick_sample(int, const PatchInstrument*) {}
void update_voice_pitch(int) {}
void update_voice_gains(int) {}
void update_master_gain() {}
void reset_engine() {}
