/* A game's sound as live events: the game's thread sends notes and
 * controllers as things happen, the audio thread renders a period at a time
 * (here into a WAVE file at the pace a sound card would take it):
 *   game_events OUT.wav [CONFIG [FONT]]   (without CONFIG: the installed quavelin.cfg)
 * Footsteps on the drum channel, a chord under them, a pickup's arpeggio
 * placed frame by frame inside one period, and an engine whose pitch bends
 * with its speed. The synthesizer's instruments are loaded before the game
 * starts, so that the audio thread never waits for a file. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <quavelin/quavelin.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

enum { RATE = 44100, PERIOD = 256, SECONDS = 4, DRUMS = 9, MELODY = 0, ENGINE = 1 };

struct game {
  quavelin_synth *synth;
  FILE *out;
  long frames_written;
};

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static void put_le(FILE *out, unsigned long value, int bytes) {
  for (int i = 0; i < bytes; i++) fputc((int)((value >> (8 * i)) & 0xFF), out);
}

static void wave_header(FILE *out, unsigned long frames) {
  fwrite("RIFF", 1, 4, out);
  put_le(out, 36 + frames * 4, 4);
  fwrite("WAVEfmt ", 1, 8, out);
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, 2, 2);
  put_le(out, RATE, 4);
  put_le(out, RATE * 4, 4);
  put_le(out, 4, 2);
  put_le(out, 16, 2);
  fwrite("data", 1, 4, out);
  put_le(out, frames * 4, 4);
}

/* The audio thread: one period after another, as a sound card's callback would ask. */
static void *audio(void *argument) {
  struct game *game = argument;
  int16_t frames[2 * PERIOD];
  const long periods = (long)SECONDS * RATE / PERIOD;
  for (long p = 0; p < periods; p++) {
    if (quavelin_render_live_s16(game->synth, frames, PERIOD) != PERIOD) break;
    for (int i = 0; i < 2 * PERIOD; i++) put_le(game->out, (uint16_t)frames[i], 2);
    game->frames_written += PERIOD;
    sleep_ms(1000L * PERIOD / RATE);
  }
  return NULL;
}

/* The game: what happens, sent when it happens (frame 0: at the next period). */
static void *play(void *argument) {
  quavelin_synth *synth = ((struct game *)argument)->synth;
  static const int chord[] = {60, 64, 67};
  quavelin_program(synth, ENGINE, 16, 0); /* an organ for the engine's drone */
  quavelin_note_on(synth, ENGINE, 36, 50, 0);
  for (int i = 0; i < 3; i++) quavelin_note_on(synth, MELODY, chord[i], 70, 0);
  for (int step = 0; step < SECONDS * 8; step++) { /* an eighth of a second a step */
    quavelin_note_on(synth, DRUMS, step % 2 ? 38 : 36, 100, 0); /* footsteps */
    quavelin_pitch_bend(synth, ENGINE, 8192 + (step % 16) * 300, 0); /* speeding up, then off again */
    if (step == 12) { /* a pickup: the arpeggio's notes 64 frames apart inside the next period */
      for (int i = 0; i < 4; i++) quavelin_note_on(synth, MELODY, 72 + 4 * i, 90, 64L * i);
    }
    if (step == 16) quavelin_control(synth, MELODY, 7, 60, 0); /* the music ducks under a voice */
    sleep_ms(125);
  }
  quavelin_control(synth, MELODY, 123, 0, 0); /* all notes off */
  quavelin_note_off(synth, ENGINE, 36, 0);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: %s OUT.wav [CONFIG [FONT]]\n", argv[0]);
    return 2;
  }
  struct game game = {quavelin_new(argc > 2 ? argv[2] : NULL, RATE, 0), fopen(argv[1], "wb"), 0};
  if (!game.synth || !game.out) {
    fprintf(stderr, "%s\n", game.synth ? "can't write the WAVE file" : quavelin_error(NULL));
    quavelin_delete(game.synth);
    return 1;
  }
  if ((argc > 3 && quavelin_add_soundfont(game.synth, argv[3]) != 0) || quavelin_preload(game.synth) != 0) {
    fprintf(stderr, "%s\n", quavelin_error(game.synth));
    quavelin_delete(game.synth);
    return 1;
  }
  wave_header(game.out, 0);
  pthread_t audio_thread, game_thread;
  pthread_create(&audio_thread, NULL, audio, &game);
  pthread_create(&game_thread, NULL, play, &game);
  pthread_join(game_thread, NULL);
  pthread_join(audio_thread, NULL);
  fseek(game.out, 0, SEEK_SET);
  wave_header(game.out, (unsigned long)game.frames_written);
  fclose(game.out);
  printf("%ld frames, %llu events lost\n", game.frames_written, quavelin_events_lost(game.synth));
  quavelin_delete(game.synth);
  return 0;
}
