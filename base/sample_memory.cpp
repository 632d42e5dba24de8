#include "base/sample_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>

#include "base/files.h"
#include "base/sample_memory_internal.h"

namespace {

// Each block is preceded by its length (header included), one alignment unit
// so that the block itself stays aligned.
constexpr size_t HEADER = SampleRegion::ALIGN;

size_t round_up(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

// Address space only: pages are made usable as blocks reach them. Beyond it
// (or where it cannot be had) blocks come from malloc.
constexpr size_t PROCESS_RESERVE = sizeof(void*) >= 8 ? size_t(1) << 32 : 0;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool REGION_IN_THIS_BUILD = false;  // malloc keeps the checker's red zones around samples
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool REGION_IN_THIS_BUILD = false;
#else
constexpr bool REGION_IN_THIS_BUILD = true;
#endif
#else
constexpr bool REGION_IN_THIS_BUILD = true;
#endif

// Never destroyed: instruments may still be freed while the program ends.
SampleRegion& process_region() {
  static SampleRegion& region = *new SampleRegion(REGION_IN_THIS_BUILD ? PROCESS_RESERVE : 0);
  return region;
}

}  // namespace

SampleRegion::SampleRegion(size_t reserve) {
  if (reserve == 0) return;
  size_t length = round_up(reserve, PAGE) + PAGE;  // room to start on a 2 MB boundary
  void* mapping = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return;
  mapping_ = static_cast<uint8_t*>(mapping);
  mapped_ = length;
  base_ = reinterpret_cast<uint8_t*>(round_up(reinterpret_cast<uintptr_t>(mapping_), PAGE));
  reserved_ = round_up(reserve, PAGE);
}

SampleRegion::~SampleRegion() {
  if (mapping_) munmap(mapping_, mapped_);
}

bool SampleRegion::holds(const void* block) const {
  auto* p = static_cast<const uint8_t*>(block);
  return base_ && p >= base_ && p < base_ + reserved_;
}

size_t SampleRegion::span() {
  std::lock_guard<std::mutex> hold(lock_);
  return top_;
}

bool SampleRegion::make_writable(size_t end) {
  if (end <= writable_) return true;
  size_t new_writable = round_up(end, PAGE);
  if (mprotect(base_ + writable_, new_writable - writable_, PROT_READ | PROT_WRITE) != 0) return false;
  if (writable_ == 0) madvise(base_, PAGE, MADV_HUGEPAGE);  // a hint: 4 KB pages still work
  writable_ = new_writable;
  return true;
}

void* SampleRegion::alloc(size_t size) {
  if (!base_ || size > reserved_) return nullptr;
  const size_t length = round_up(size, ALIGN) + HEADER;
  std::lock_guard<std::mutex> hold(lock_);
  size_t offset = top_;
  auto hole = holes_.begin();
  while (hole != holes_.end() && hole->second < length) ++hole;
  if (hole != holes_.end()) {
    offset = hole->first;
    size_t rest = hole->second - length;
    holes_.erase(hole);
    if (rest > 0) holes_.emplace(offset + length, rest);
  } else {
    if (length > reserved_ - top_ || !make_writable(top_ + length)) return nullptr;
    top_ += length;
    if (top_ > used_end_) used_end_ = top_;
  }
  *reinterpret_cast<size_t*>(base_ + offset) = length;
  return base_ + offset + HEADER;
}

void SampleRegion::free(void* block) {
  auto* start = static_cast<uint8_t*>(block) - HEADER;
  const size_t offset = size_t(start - base_);
  const size_t length = *reinterpret_cast<size_t*>(start);
  std::lock_guard<std::mutex> hold(lock_);
  add_hole(offset, length);
  auto last = holes_.empty() ? holes_.end() : std::prev(holes_.end());
  if (last != holes_.end() && last->first + last->second == top_) {
    top_ = last->first;
    holes_.erase(last);
    give_back_pages_above_top();
  }
}

// Merges the hole with its neighbours, so that no two holes touch.
void SampleRegion::add_hole(size_t offset, size_t length) {
  auto next = holes_.lower_bound(offset);
  if (next != holes_.end() && offset + length == next->first) {
    length += next->second;
    next = holes_.erase(next);
  }
  if (next != holes_.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second == offset) {
      previous->second += length;
      return;
    }
  }
  holes_.emplace(offset, length);
}

// The pages stay writable and reserved; only their memory goes back, so that
// freeing a song's instruments also lowers the resident size.
void SampleRegion::give_back_pages_above_top() {
  size_t keep = round_up(top_, PAGE);
  if (used_end_ > keep) madvise(base_ + keep, round_up(used_end_, PAGE) - keep, MADV_DONTNEED);
  if (used_end_ > top_) used_end_ = top_;
}

void SampleRegion::trim() {
  std::lock_guard<std::mutex> hold(lock_);
  const size_t small_page = size_t(sysconf(_SC_PAGESIZE));
  const size_t from = round_up(top_, small_page);
  const size_t to = std::min(round_up(top_, PAGE), writable_);
  if (to <= from) return;
  madvise(base_ + from, to - from, MADV_DONTNEED);
  // Otherwise the system's background collapsing would make the page whole
  // again, given back pages included.
  madvise(base_ + from, to - from, MADV_NOHUGEPAGE);
}

void* sample_memory_alloc(size_t size) {
  void* block = process_region().alloc(size);
  return block ? block : std::malloc(size ? size : 1);
}

void* checked_sample_alloc(size_t size) {
  if (size > ALLOC_LIMIT) return checked_alloc(size);  // its message, and the end of the program
  void* block = process_region().alloc(size);
  return block ? block : checked_alloc(size);
}

void sample_memory_free(void* block) {
  if (!block) return;
  SampleRegion& region = process_region();
  if (region.holds(block)) {
    region.free(block);
  } else {
    std::free(block);
  }
}

void sample_memory_trim() { process_region().trim(); }

size_t sample_memory_span() { return process_region().span(); }
