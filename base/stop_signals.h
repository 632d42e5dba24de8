// Base: stopping on SIGINT, SIGTERM and SIGHUP: the player and the console interface look
// at stop_signal() and end at a block boundary, so the output closes properly.
// Threads: the handler sets a lock-free atomic; any thread may read it.
#pragma once

// Installs the handlers: the first of these signals asks the player to stop at
// the next block (stop_signal() then gives its number), a second one ends the
// program at once. A SIGHUP ignored at start (nohup) stays ignored.
// release_stop_signals puts the earlier handlers back.
void catch_stop_signals();
void release_stop_signals();
int stop_signal();  // 0 while no stop was asked for
void reset_stop_signal();
