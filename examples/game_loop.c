/* A game's music: a song whose loop plays for ever, rendered a frame's worth
 * at a time (60 frames a second), faster once the "danger" starts and with
 * the drums muted for a moment; each turn of the loop is reported.
 *   game_loop SONG.mid SECONDS [CONFIG]   (without CONFIG: the installed quavelin.cfg)
 * The song marks its loop with "loopStart"/"loopEnd" markers or controller
 * 111 (the default loop style takes either). Prints each turn and, every
 * second, the position; the samples go nowhere (a game hands them to its
 * audio device). */
#include <quavelin/quavelin.h>
#include <stdio.h>
#include <stdlib.h>

enum { RATE = 44100, FRAMES_PER_TICK = RATE / 60, DRUMS = 9 };

static void loop_turned(void *user, unsigned long long frame) {
  unsigned *turns = user;
  ++*turns;
  /* Called inside a render call: no library calls here, only the game's own state. */
  printf("loop turn %u at frame %llu (%.3f s)\n", *turns, frame, (double)frame / RATE);
}

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: %s SONG.mid SECONDS [CONFIG]\n", argv[0]);
    return 1;
  }
  const long seconds = atol(argv[2]);
  quavelin_synth *synth = quavelin_new(argc == 4 ? argv[3] : NULL, RATE, 0);
  quavelin_song *song = synth ? quavelin_open_file(synth, argv[1]) : NULL;
  if (!song) {
    fprintf(stderr, "%s: %s\n", argv[1], quavelin_error(synth));
    quavelin_delete(synth);
    return 1;
  }
  unsigned turns = 0;
  if (quavelin_set_loops(song, -1) != 0 || quavelin_set_loop_callback(song, loop_turned, &turns) != 0) {
    fprintf(stderr, "%s\n", quavelin_error(synth));
    return 1;
  }
  int16_t frames[2 * FRAMES_PER_TICK];
  for (long tick = 0; tick < seconds * 60; tick++) {
    if (tick == 10 * 60) quavelin_set_tempo(song, 1.25); /* the danger starts */
    if (tick == 15 * 60) quavelin_mute_channel(song, DRUMS, 1);
    if (tick == 20 * 60) quavelin_mute_channel(song, DRUMS, 0);
    const long n = quavelin_render_s16(song, frames, FRAMES_PER_TICK);
    if (n <= 0) {
      printf("the song ended (it has no loop)\n");
      break;
    }
    if (tick % 60 == 59) printf("%ld s: at %lld ms of the song\n", (tick + 1) / 60, quavelin_position_ms(song));
  }
  quavelin_close(song);
  quavelin_delete(synth);
  return 0;
}
