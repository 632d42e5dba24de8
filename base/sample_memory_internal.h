// The allocator behind sample_memory_alloc, for tests that need a region of
// their own.
#ifndef QUAVELIN_BASE_SAMPLE_MEMORY_INTERNAL_H
#define QUAVELIN_BASE_SAMPLE_MEMORY_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

// One reserved stretch of address space handed out from the bottom up. Pages
// become readable and writable 2 MB at a time, the first 2 MB marked for a
// 2 MB page;
// a freed block leaves a hole that later blocks fill first (lowest that fits),
// and when the blocks at the top go, the pages above the rest are given back.
class SampleRegion {
 public:
  static constexpr size_t PAGE = size_t(2) << 20;
  static constexpr size_t ALIGN = 64;

  explicit SampleRegion(size_t reserve);
  ~SampleRegion();
  SampleRegion(const SampleRegion&) = delete;
  SampleRegion& operator=(const SampleRegion&) = delete;

  // Null when the region is full or could not be reserved.
  void* alloc(size_t size);
  void free(void* block);
  bool holds(const void* block) const;
  // See sample_memory_trim.
  void trim();
  // Bytes from the bottom of the region to the end of its highest block.
  size_t span();

 private:
  bool make_writable(size_t end);
  void add_hole(size_t offset, size_t length);
  void give_back_pages_above_top();

  std::mutex lock_;
  uint8_t* mapping_ = nullptr;  // as mapped, for munmap
  size_t mapped_ = 0;
  uint8_t* base_ = nullptr;     // first 2 MB boundary in the mapping
  size_t reserved_ = 0;
  size_t top_ = 0;
  size_t writable_ = 0;
  size_t used_end_ = 0;  // highest end the blocks ever reached: pages up to it may be resident
  std::map<size_t, size_t> holes_;  // offset -> length, all below top_, never adjacent
};

#endif
