/* Renders a MIDI file to a 16-bit stereo WAVE file through the library:
 *   render_to_wave SONG.mid OUT.wav [RATE [CONFIG]]   (without CONFIG: the installed quavelin.cfg) */
#include <quavelin/quavelin.h>
#include <stdio.h>
#include <stdlib.h>

static void put(FILE *out, unsigned long value, int bytes) { /* little-endian */
  for (int i = 0; i < bytes; i++) fputc((int)((value >> (8 * i)) & 0xFF), out);
}

int main(int argc, char **argv) {
  if (argc < 3) { fprintf(stderr, "usage: %s SONG.mid OUT.wav [RATE [CONFIG]]\n", argv[0]); return 1; }
  unsigned rate = argc > 3 ? (unsigned)atoi(argv[3]) : 44100;
  quavelin_synth *synth = quavelin_new(argc > 4 ? argv[4] : NULL, rate, 0);
  if (!synth) { fprintf(stderr, "%s\n", quavelin_error(NULL)); return 1; }
  quavelin_song *song = quavelin_open_file(synth, argv[1]);
  FILE *out = song ? fopen(argv[2], "wb") : NULL;
  if (!out) { fprintf(stderr, "%s\n", song ? argv[2] : quavelin_error(synth)); return 1; }
  /* The sizes are written once the song has ended: with a SoundFont a song
     ends when its notes have died away, before quavelin_song_frames' bound. */
  fputs("RIFF", out); put(out, 0, 4); fputs("WAVEfmt ", out);
  put(out, 16, 4); put(out, 1, 2); put(out, 2, 2);  /* PCM, stereo */
  put(out, rate, 4); put(out, rate * 4UL, 4); put(out, 4, 2); put(out, 16, 2);
  fputs("data", out); put(out, 0, 4);
  int16_t frames[2 * 4096];
  long n;
  while ((n = quavelin_render_s16(song, frames, 4096)) > 0)
    for (long i = 0; i < 2 * n; i++) put(out, (unsigned long)(uint16_t)frames[i], 2);
  unsigned long data = (unsigned long)quavelin_song_frames(song) * 4;  /* exact now: 2 channels x 2 bytes */
  int failed = n < 0 || fseek(out, 4, SEEK_SET) != 0;
  if (!failed) { put(out, data + 36, 4); fseek(out, 40, SEEK_SET); put(out, data, 4); }
  failed = failed || fclose(out) != 0;
  if (failed) fprintf(stderr, "%s\n", quavelin_error(synth));
  quavelin_close(song);
  quavelin_delete(synth);
  return failed;
}
