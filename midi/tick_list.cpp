// The tick list: each track's nodes as a run, merged into one time-ordered
// list (see ReaderState::pending_runs for how), and freed between songs.
#include <cstdlib>
#include <malloc.h>

#include "midi/midi_internal.h"

namespace {

void free_run(TickEvent* node) {
  while (node) {
    TickEvent* next = node->next;
    std::free(node);
    node = next;
  }
}

// Merges two time-ordered runs into one. At equal times the nodes of the later
// run go first; each run keeps its own order. (Out of order, each node of the
// later run goes ahead of the first remaining node of the earlier run that is
// not before it: insertion after the node's own predecessor.)
TickEvent* merge_runs(TickEvent* earlier, TickEvent* later) {
  TickEvent start{};
  TickEvent* end = &start;
  while (earlier && later) {
    if (later->time <= earlier->time) {
      end->next = later;
      later = later->next;
    } else {
      end->next = earlier;
      earlier = earlier->next;
    }
    end = end->next;
  }
  end->next = earlier ? earlier : later;
  return start.next;
}

void push_run(TickEvent* run) {
  for (int slot = 0; slot < RUN_SLOTS - 1; slot++) {
    if (!synth_reader->pending_runs[slot]) {
      synth_reader->pending_runs[slot] = run;
      return;
    }
    run = merge_runs(synth_reader->pending_runs[slot], run);
    synth_reader->pending_runs[slot] = nullptr;
  }
  synth_reader->pending_runs[RUN_SLOTS - 1] = merge_runs(synth_reader->pending_runs[RUN_SLOTS - 1], run);
}

// Merges a run into the list behind its first node, which always stays first.
void merge_behind_head(TickEvent* run) {
  if (synth_reader->list_head) {
    synth_reader->list_head->next = merge_runs(synth_reader->list_head->next, run);
  } else {
    synth_reader->list_head = run;
  }
  synth_reader->list_tail = synth_reader->list_head;
  while (synth_reader->list_tail->next) synth_reader->list_tail = synth_reader->list_tail->next;
}

void append_run(TickEvent* first, TickEvent* last) {
  if (synth_reader->list_tail) {
    synth_reader->list_tail->next = first;
  } else {
    synth_reader->list_head = first;
  }
  synth_reader->list_tail = last;
}

}  // namespace

void merge_pending_runs() {
  TickEvent* later = nullptr;
  bool any = false;
  for (TickEvent*& run : synth_reader->pending_runs) {
    if (!run) continue;
    later = merge_runs(run, later);
    run = nullptr;
    any = true;
  }
  if (any) merge_behind_head(later);
}

void add_track_run(TickEvent* first, TickEvent* last, int append) {
  if (append) {
    append_run(first, last);
  } else if (synth_reader->list_unordered) {
    merge_pending_runs();
    merge_behind_head(first);
  } else {
    push_run(first);
  }
}

void free_tick_list() {
  const bool had_nodes = synth_reader->node_count > 0;
  free_run(synth_reader->list_head);
  synth_reader->list_head = synth_reader->list_tail = nullptr;
  for (TickEvent*& run : synth_reader->pending_runs) {
    free_run(run);
    run = nullptr;
  }
  synth_reader->node_count = 0;
  synth_reader->list_unordered = false;
  // A long song's nodes filled a megabyte of the heap, now free but resident,
  // below what the instruments allocate next: the whole pages go back.
  if (had_nodes) malloc_trim(0);
}

TickEvent* tick_list_head() {
  merge_pending_runs();
  return synth_reader->list_head;
}

int tick_list_count() { return synth_reader->node_count; }
