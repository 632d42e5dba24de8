// Memory for instrument sample data. Sample data is nearly all of what a song
// loads, and it is read once into fresh memory: every fresh 4 KB page costs a
// fault (on a virtual machine a slow one), where a 2 MB page pays one fault for
// 512 of them. The first 2 MB are one 2 MB page where the system gives it:
// a piano or a few instruments come in with one fault. Beyond that, pages are
// 4 KB as from malloc: a 2 MB page is resident whole, and a partly filled one
// at the top of a large set would add up to 2 MB to the peak.
//
// Threads: any thread may allocate and free; the calls take a lock, so they
// belong to loading, never to the render path.
#ifndef QUAVELIN_BASE_SAMPLE_MEMORY_H
#define QUAVELIN_BASE_SAMPLE_MEMORY_H

#include <cstddef>

// size bytes aligned to 64, or null when memory is exhausted. The contents are
// not cleared.
void* sample_memory_alloc(size_t size);
// As sample_memory_alloc, but ends the program (status 10) as checked_alloc
// does above its limit or when memory is exhausted.
void* checked_sample_alloc(size_t size);
// Frees a block from either (null is ignored).
void sample_memory_free(void* block);
// Gives back the part of the highest 2 MB page that no block reaches: call it
// when a round of loading is done, once the blocks hold their data (the fault
// that filled them brought in the whole 2 MB).
void sample_memory_trim();

// Bytes of the 2 MB region now in use by blocks, headers and holes left
// between them (tests).
size_t sample_memory_span();

#endif
