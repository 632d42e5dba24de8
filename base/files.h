// Base: file access and memory: the search path, sequential input streams over
// files, decompressor pipes, standard input and memory, and checked_alloc.
// Threads: a FileState belongs to the thread that owns its synthesizer;
// checked_alloc may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

constexpr size_t ALLOC_LIMIT = 2097152;     // largest single allocation, bytes
constexpr int NAME_BUFFER_SIZE = 1024;      // last_opened_name: 1023 characters and a zero
constexpr int EXIT_ALLOC_FAILURE = 10;

struct SearchPathEntry {
  char* directory;
  SearchPathEntry* next;
};
struct MessageTarget;
// One synthesizer's file access: where names are looked for, the last name
// tried (for messages), and where its messages go.
struct FileState {
  SearchPathEntry* search_path;  // first entry is the most recently added
  char last_opened_name[NAME_BUFFER_SIZE];
  const MessageTarget* messages;  // null: the installed sink
};
// A file state whose search path holds only the data folder.
FileState start_file_state();
// Adds from's search path, in its order, in front of to's.
void copy_search_path(FileState* to, const FileState* from);

// A sequential byte stream: a plain file, a decompressor's pipe, standard input,
// or bytes in memory. Skipping is reading, except where seek_forward may seek.
struct InputStream {
  FILE* file;
  pid_t child;   // decompressor process of a pipe, else 0
  int borrowed;  // 1: not ours to close (standard input)
  void* bytes;   // copy behind a memory stream, freed on close
  int error;     // errno of the first failed read, 0 while none failed
};

void prepend_search_dir(FileState* files, const char* directory);
// Opens name as given, else along the search path; last_opened_name holds the
// path tried last ("" when none was found).
// noise: 0 reports nothing, 1 failures other than "not found", 2 also "not found".
InputStream* locate_and_open(FileState* files, const char* name, int decompress, int noise);
// Null with errno set on failure; when the file was there but its
// decompressor could not start, *failed_program (when given) names it.
InputStream* open_maybe_compressed(const char* path, int decompress, const char** failed_program = nullptr);
void close_input(InputStream* stream);
// Reads past count bytes; a short read is reported under the last name opened.
void skip_input(const FileState* files, InputStream* stream, long count);
// Moves count bytes on without reading them when the stream is a file or memory
// (0); -1 for a pipe or standard input, which the caller must read through.
int seek_forward(InputStream* stream, uint64_t count);
// Reads up to size bytes; returns the number read (short at end of stream or on error).
size_t read_input(InputStream* stream, void* buffer, size_t size);
// The errno of the stream's first failed read, or 0 when it simply ended.
int input_error(const InputStream* stream);
// Streams over standard input and over a copy of bytes in memory (tests,
// fuzzing, songs given in memory; the copy has no ALLOC_LIMIT: bound size first).
InputStream* stdin_input();
InputStream* memory_input(const void* bytes, size_t size);
// A stream over bytes the caller keeps alive and unchanged until it is
// closed: read in place, of any size (a font given in memory). Null on failure.
InputStream* borrowed_memory_input(const void* bytes, size_t size);
// The system's text for an error number, "Unexpected end of file" for 0.
const char* error_text(int error_number);

// Allocates size bytes; ends the program (status 10) above ALLOC_LIMIT or on
// exhaustion, unless the process chose unwinding (below).
void* checked_alloc(size_t size);
// As checked_alloc, without its limit: for a block whose size the caller has
// bounded by what it was made from (a song's play list, by the song's events).
void* checked_large_alloc(size_t size);
// From then on, checked_alloc's failure in this process throws std::bad_alloc
// (after its message) instead of ending it: the library's entries, whose host
// must go on, call it and catch what comes. The program never does. Any thread.
void unwind_allocation_failures();
// A copy of text in memory from checked_alloc (freed with std::free).
char* copy_text(const char* text);
// What runs before checked_alloc ends the program, with the record it acts on
// (the front end stops its interface and closes its output there); nullptr:
// nothing.
void set_fatal_cleanup(void (*cleanup)(void* context), void* context);

// Forgets every directory added to the search path.
void reset_search_path(FileState* files);
