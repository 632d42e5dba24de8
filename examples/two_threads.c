/* Renders two songs on two threads, each through a synthesizer of its own:
 *   two_threads A.mid B.mid [CONFIG]   (without CONFIG: the installed quavelin.cfg)
 * and prints each song's frames and a checksum of their samples. */
#include <pthread.h>
#include <quavelin/quavelin.h>
#include <stdio.h>

struct job {
  const char *path;
  const char *config;
  unsigned long long frames;
  unsigned long checksum;
  int failed;
};

static void *render(void *argument) {
  struct job *job = argument;
  quavelin_synth *synth = quavelin_new(job->config, 44100, 0);
  quavelin_song *song = synth ? quavelin_open_file(synth, job->path) : NULL;
  if (!song) {
    fprintf(stderr, "%s: %s\n", job->path, quavelin_error(synth));
    quavelin_delete(synth);
    job->failed = 1;
    return NULL;
  }
  int16_t frames[2 * 1024];
  long n;
  while ((n = quavelin_render_s16(song, frames, 1024)) > 0) {
    job->frames += (unsigned long long)n;
    for (long i = 0; i < 2 * n; i++) job->checksum = job->checksum * 31 + (uint16_t)frames[i];
  }
  job->failed = n < 0;
  quavelin_close(song);
  quavelin_delete(synth);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: %s A.mid B.mid [CONFIG]\n", argv[0]);
    return 1;
  }
  const char *config = argc == 4 ? argv[3] : NULL;
  struct job jobs[2] = {{argv[1], config, 0, 0, 0}, {argv[2], config, 0, 0, 0}};
  pthread_t threads[2];
  for (int i = 0; i < 2; i++)
    if (pthread_create(&threads[i], NULL, render, &jobs[i]) != 0) return 1;
  for (int i = 0; i < 2; i++) pthread_join(threads[i], NULL);
  int status = 0;
  for (int i = 0; i < 2; i++) {
    printf("%s: %llu frames, checksum %08lx\n", jobs[i].path, jobs[i].frames, jobs[i].checksum & 0xFFFFFFFFUL);
    status |= jobs[i].failed;
  }
  return status;
}
