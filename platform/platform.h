// Platform services: the layer through which the audio device output and the
// control panel reach the sound system and the thread services. Filled in by
// the device output and control panel work; nothing is needed by the file
// outputs and the console interface.
#pragma once
