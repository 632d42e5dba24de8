// The tick list: each track's nodes as a run, merged into one time-ordered
// list (see ReaderState::pending_runs for how), and freed between songs.
#include <malloc.h>

#include <cstdlib>

#include "base/files.h"
#include "midi/midi_internal.h"

static_assert(sizeof(NodeBlock) <= ALLOC_LIMIT);

namespace {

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

void push_run(ReaderState* reader, TickEvent* run) {
  for (int slot = 0; slot < RUN_SLOTS - 1; slot++) {
    if (!reader->pending_runs[slot]) {
      reader->pending_runs[slot] = run;
      return;
    }
    run = merge_runs(reader->pending_runs[slot], run);
    reader->pending_runs[slot] = nullptr;
  }
  reader->pending_runs[RUN_SLOTS - 1] = merge_runs(reader->pending_runs[RUN_SLOTS - 1], run);
}

// Merges a run into the list behind its first node, which always stays first.
void merge_behind_head(ReaderState* reader, TickEvent* run) {
  if (reader->list_head) {
    reader->list_head->next = merge_runs(reader->list_head->next, run);
  } else {
    reader->list_head = run;
  }
  reader->list_tail = reader->list_head;
  while (reader->list_tail->next) reader->list_tail = reader->list_tail->next;
}

void append_run(ReaderState* reader, TickEvent* first, TickEvent* last) {
  if (reader->list_tail) {
    reader->list_tail->next = first;
  } else {
    reader->list_head = first;
  }
  reader->list_tail = last;
}

}  // namespace

void merge_pending_runs(ReaderState* reader) {
  TickEvent* later = nullptr;
  bool any = false;
  for (TickEvent*& run : reader->pending_runs) {
    if (!run) continue;
    later = merge_runs(run, later);
    run = nullptr;
    any = true;
  }
  if (any) merge_behind_head(reader, later);
}

void add_track_run(ReaderState* reader, TickEvent* first, TickEvent* last, int append) {
  if (append) {
    append_run(reader, first, last);
  } else if (reader->list_unordered) {
    merge_pending_runs(reader);
    merge_behind_head(reader, first);
  } else {
    push_run(reader, first);
  }
}

TickEvent* allocate_tick_node(ReaderState* reader) {
  NodeBlock* block = reader->node_blocks;
  if (!block || block->used == NODE_BLOCK_NODES) {
    block = static_cast<NodeBlock*>(checked_alloc(sizeof(NodeBlock)));
    block->next = reader->node_blocks;
    block->used = 0;
    reader->node_blocks = block;
  }
  return &block->nodes[block->used++];
}

void free_tick_list(ReaderState* reader) {
  const bool had_nodes = reader->node_blocks != nullptr;
  while (NodeBlock* block = reader->node_blocks) {
    reader->node_blocks = block->next;
    std::free(block);
  }
  reader->list_head = reader->list_tail = nullptr;
  for (TickEvent*& run : reader->pending_runs) run = nullptr;
  reader->node_count = 0;
  reader->list_unordered = false;
  // A long song's nodes filled a megabyte of the heap, now free but resident,
  // below what the instruments allocate next: the whole pages go back. Under
  // a sanitizer the heap is the sanitizer's, not the C library's, which has
  // nothing to trim (and whose trim then fails from a thread of its own).
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  if (had_nodes) malloc_trim(0);
#else
  (void)had_nodes;
#endif
}

TickEvent* tick_list_head(ReaderState* reader) {
  merge_pending_runs(reader);
  return reader->list_head;
}

int tick_list_count(ReaderState* reader) { return reader->node_count; }
