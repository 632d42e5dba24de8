// The counting wrappers: the allocator through glibc's __libc_ entries, the
// lock and the writes through the next definition (dlsym RTLD_NEXT), looked
// up on first use. The per-thread state is initial-exec TLS, which needs no
// allocation to reach, so the wrappers may run anywhere, also in the loader.
#include "support/call_counter.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

[[gnu::tls_model("initial-exec")]] thread_local bool counting = false;
[[gnu::tls_model("initial-exec")]] thread_local CallCounts counts;

// The definitions wrapped, found at load time (or at first use, for a call
// made before): no guard variable, whose lock would come back here.
using LockFunction = int (*)(pthread_mutex_t*);
using WriteFunction = ssize_t (*)(int, const void*, size_t);
using WritevFunction = ssize_t (*)(int, const iovec*, int);
std::atomic<LockFunction> next_lock{nullptr};
std::atomic<LockFunction> next_trylock{nullptr};
std::atomic<WriteFunction> next_write{nullptr};
std::atomic<WritevFunction> next_writev{nullptr};

template <typename Function>
Function next_definition(std::atomic<Function>& slot, const char* name) {
  Function found = slot.load(std::memory_order_acquire);
  if (!found) {
    found = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    slot.store(found, std::memory_order_release);
  }
  return found;
}

[[gnu::constructor]] void find_next_definitions() {
  next_definition(next_lock, "pthread_mutex_lock");
  next_definition(next_trylock, "pthread_mutex_trylock");
  next_definition(next_write, "write");
  next_definition(next_writev, "writev");
}

void* counted_allocation(size_t size) {
  if (counting) counts.allocations++;
  return __libc_malloc(size);
}

void* counted_aligned_allocation(size_t alignment, size_t size) {
  if (counting) counts.allocations++;
  return __libc_memalign(alignment, size);
}

void counted_free(void* pointer) {
  if (counting && pointer) counts.frees++;
  __libc_free(pointer);
}

}  // namespace

void start_counting_calls() { counting = true; }
void stop_counting_calls() { counting = false; }
CallCounts counted_calls() { return counts; }
void reset_counted_calls() { counts = CallCounts{}; }
void count_message() {
  if (counting) counts.messages++;
}
CountingPaused::CountingPaused() : was_counting_(counting) { counting = false; }
CountingPaused::~CountingPaused() { counting = was_counting_; }

extern "C" {

void* malloc(size_t size) { return counted_allocation(size); }
void* calloc(size_t count, size_t size) {
  if (counting) counts.allocations++;
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  if (counting) counts.allocations++;
  return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) { return counted_aligned_allocation(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return counted_aligned_allocation(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* pointer = counted_aligned_allocation(alignment, size);
  if (!pointer) return 12;  // ENOMEM
  *out = pointer;
  return 0;
}
void free(void* pointer) { counted_free(pointer); }

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (counting) counts.mutex_locks++;
  return next_definition(next_lock, "pthread_mutex_lock")(mutex);
}
int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  if (counting) counts.mutex_locks++;
  return next_definition(next_trylock, "pthread_mutex_trylock")(mutex);
}

ssize_t write(int fd, const void* bytes, size_t count) {
  if (counting) counts.writes++;
  return next_definition(next_write, "write")(fd, bytes, count);
}
ssize_t writev(int fd, const iovec* parts, int count) {
  if (counting) counts.writes++;
  return next_definition(next_writev, "writev")(fd, parts, count);
}

}  // extern "C"

// Every form of operator new and delete, so that none reaches the library's
// own (which would count twice through malloc, or not at all).
void* operator new(size_t size) {
  if (void* pointer = counted_allocation(size ? size : 1)) return pointer;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size ? size : 1); }
void* operator new(size_t size, std::align_val_t alignment) {
  if (void* pointer = counted_aligned_allocation(size_t(alignment), size ? size : 1)) return pointer;
  throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void operator delete(void* pointer) noexcept { counted_free(pointer); }
void operator delete[](void* pointer) noexcept { counted_free(pointer); }
void operator delete(void* pointer, size_t) noexcept { counted_free(pointer); }
void operator delete[](void* pointer, size_t) noexcept { counted_free(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { counted_free(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { counted_free(pointer); }
void operator delete(void* pointer, size_t, std::align_val_t) noexcept { counted_free(pointer); }
void operator delete[](void* pointer, size_t, std::align_val_t) noexcept { counted_free(pointer); }
