/* The installed C API from C99: a song's 16-bit frames equal the program's
 * WAVE render of it, its float frames equal them over 32768 after a seek back
 * to 0, and bad arguments give errors.
 *   c_api_test SONG.mid PROGRAM_RENDER.wav RATE   (run where quavelin.cfg is) */
#include <quavelin/quavelin.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WAVE_HEADER_BYTES 44
#define STEP 1000

static int failures = 0;
#define CHECK(condition)                                                  \
  do {                                                                    \
    if (!(condition)) {                                                   \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      failures++;                                                         \
    }                                                                     \
  } while (0)

/* The WAVE file's samples, little-endian 16-bit; *count gets their number. */
static int16_t *read_wave(const char *path, long *count) {
  FILE *file = fopen(path, "rb");
  if (!file) return NULL;
  fseek(file, 0, SEEK_END);
  long bytes = ftell(file) - WAVE_HEADER_BYTES;
  fseek(file, WAVE_HEADER_BYTES, SEEK_SET);
  unsigned char *raw = malloc((size_t)bytes);
  int16_t *samples = malloc((size_t)bytes);
  if (!raw || !samples || fread(raw, 1, (size_t)bytes, file) != (size_t)bytes) exit(2);
  fclose(file);
  *count = bytes / 2;
  for (long i = 0; i < *count; i++) samples[i] = (int16_t)(uint16_t)(raw[2 * i] | (raw[2 * i + 1] << 8));
  free(raw);
  return samples;
}

static void bad_arguments(void) {
  CHECK(quavelin_new(NULL, 0, 0) == NULL);
  CHECK(strlen(quavelin_error(NULL)) > 0);
  CHECK(quavelin_open_file(NULL, "x.mid") == NULL);
  CHECK(quavelin_open_memory(NULL, NULL, 0) == NULL);
  CHECK(quavelin_render_s16(NULL, NULL, 1) == -1);
  CHECK(quavelin_render_f32(NULL, NULL, 1) == -1);
  CHECK(quavelin_seek(NULL, 0) == -1);
  CHECK(quavelin_song_frames(NULL) == 0);
  quavelin_close(NULL);
  quavelin_delete(NULL);
  char version[64];
  snprintf(version, sizeof version, "%d.%d.%d", QUAVELIN_VERSION_MAJOR, QUAVELIN_VERSION_MINOR,
           QUAVELIN_VERSION_PATCH);
  CHECK(strcmp(quavelin_version(), version) == 0);
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s SONG.mid PROGRAM_RENDER.wav RATE\n", argv[0]);
    return 2;
  }
  long expected_count = 0;
  int16_t *expected = read_wave(argv[2], &expected_count);
  if (!expected) return 2;
  bad_arguments();

  quavelin_synth *synth = quavelin_new("quavelin.cfg", (unsigned)atoi(argv[3]), 0);
  if (!synth) {
    fprintf(stderr, "%s\n", quavelin_error(NULL));
    return 1;
  }
  quavelin_song *song = quavelin_open_file(synth, argv[1]);
  if (!song) {
    fprintf(stderr, "%s\n", quavelin_error(synth));
    return 1;
  }
  CHECK(quavelin_song_frames(song) * 2 == (unsigned long long)expected_count);
  int16_t ints[2 * STEP];
  float floats[2 * STEP];
  long done = 0, n, i;
  while ((n = quavelin_render_s16(song, ints, STEP)) > 0 && done + 2 * n <= expected_count) {
    for (i = 0; i < 2 * n; i++) CHECK(ints[i] == expected[done + i]);
    done += 2 * n;
  }
  CHECK(n == 0 && done == expected_count);
  CHECK(quavelin_seek(song, 0) == 0);
  done = 0;
  while ((n = quavelin_render_f32(song, floats, STEP)) > 0 && done + 2 * n <= expected_count) {
    /* The floats are the mix before the 16-bit cut: at most one 16-bit step above it. */
    for (i = 0; i < 2 * n; i++) {
      const float step = floats[i] * 32768.0f - (float)expected[done + i];
      CHECK(expected[done + i] == 32767 || expected[done + i] == -32768 || (step > -1e-3f && step < 1.001f));
    }
    done += 2 * n;
  }
  CHECK(n == 0 && done == expected_count);
  CHECK(quavelin_render_s16((quavelin_song *)synth, ints, 1) == -1); /* a synthesizer is no song */
  quavelin_close(song);
  CHECK(quavelin_render_s16(song, ints, 1) == -1);
  quavelin_delete(synth);
  CHECK(quavelin_set_option(synth, QUAVELIN_OPT_POLYPHONY, 8) == -1);
  free(expected);
  if (failures) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("%ld frames equal the program's render\n", expected_count / 2);
  return 0;
}
