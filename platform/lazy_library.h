// A shared library opened when one of its functions is first needed, with
// every function the program takes from it looked up at once. Any thread; the
// first call opens it, later ones only read.
#pragma once

#include <initializer_list>
#include <mutex>

class LazyLibrary {
 public:
  static constexpr int MAX_FUNCTIONS = 40;
  LazyLibrary(const char* soname, std::initializer_list<const char*> names);
  // The function at index in the list given at construction, or null when the
  // library (or any of the functions) could not be found.
  void* function(int index);
  // Why the library cannot be used (the loader's reason), or null when it can.
  const char* failure();

 private:
  void open();

  const char* soname_;
  const char* names_[MAX_FUNCTIONS];
  int count_ = 0;
  std::once_flag opened_;
  void* functions_[MAX_FUNCTIONS] = {};
  char failure_[256] = "";
};

// A function of the library as its declared type, or null when it is missing.
template <typename Function>
Function lazy_function(LazyLibrary& library, int index) {
  return reinterpret_cast<Function>(library.function(index));
}

// A library's functions come from one X-list of names: these make its names
// and the indices into them, and look a function up by its name.
#define LAZY_INDEX(name) I_##name,
#define LAZY_NAME(name) #name,
#define LAZY_REAL(library, name) lazy_function<decltype(&::name)>(library, I_##name)

// Why the JACK or Ogg Vorbis library cannot be used, or null when it can.
const char* jack_library_failure();
const char* vorbisfile_library_failure();
