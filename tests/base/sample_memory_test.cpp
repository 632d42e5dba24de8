// The sample-data region: blocks, holes, the top coming down and the pages
// given back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/sample_memory.h"
#include "base/sample_memory_internal.h"

namespace {

constexpr size_t MB = size_t(1) << 20;

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Pages of [start, start + length) the system holds in memory now.
size_t resident_pages(const void* start, size_t length) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> map((length + page - 1) / page);
  void* aligned = reinterpret_cast<void*>(address(start) / page * page);
  if (mincore(aligned, length, map.data()) != 0) return SIZE_MAX;
  size_t count = 0;
  for (unsigned char bits : map) count += bits & 1;
  return count;
}

TEST(SampleMemoryTest, BlocksAreAlignedWritableAndApart) {
  SampleRegion region(16 * MB);
  const size_t sizes[] = {1, 63, 64, 100000, 3 * MB, 7};
  std::vector<uint8_t*> blocks;
  for (size_t size : sizes) {
    auto* block = static_cast<uint8_t*>(region.alloc(size));
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(address(block) % SampleRegion::ALIGN, 0u) << size;
    EXPECT_TRUE(region.holds(block));
    std::memset(block, int(blocks.size() + 1), size);
    blocks.push_back(block);
  }
  for (size_t i = 0; i < blocks.size(); i++) {
    for (size_t at : {size_t(0), sizes[i] - 1})
      EXPECT_EQ(blocks[i][at], uint8_t(i + 1)) << "block " << i << " overwritten by another";
  }
  int on_the_heap = 0;
  EXPECT_FALSE(region.holds(&on_the_heap));
}

TEST(SampleMemoryTest, HolesAreFilledFirstAndTheTopComesDown) {
  SampleRegion region(16 * MB);
  void* low = region.alloc(1000);
  void* middle = region.alloc(50000);
  void* high = region.alloc(1000);
  const size_t span = region.span();

  region.free(middle);
  EXPECT_EQ(region.span(), span);  // a hole below the top
  void* smaller = region.alloc(20000);
  EXPECT_EQ(smaller, middle);
  void* rest = region.alloc(20000);  // still inside the old block
  EXPECT_LT(address(rest), address(high));
  EXPECT_EQ(region.span(), span);

  region.free(smaller);
  region.free(rest);
  region.free(high);  // joins the hole below it: everything above low goes
  EXPECT_EQ(region.span(), address(middle) - address(low));  // low's block ends where middle's began
  region.free(low);
  EXPECT_EQ(region.span(), 0u);
}

TEST(SampleMemoryTest, FreeingEverythingEmptiesTheRegion) {
  SampleRegion region(16 * MB);
  std::vector<void*> blocks;
  for (size_t size : {300000u, 5000u, 1500000u, 64u}) blocks.push_back(region.alloc(size));
  // Out of order, so that holes must join each other and then the top.
  for (size_t i : {1u, 3u, 0u, 2u}) region.free(blocks[i]);
  EXPECT_EQ(region.span(), 0u);
  EXPECT_EQ(region.alloc(10), blocks[0]);  // from the bottom again
}

TEST(SampleMemoryTest, AFullRegionSaysSoAndServesAgainAfterAFree) {
  SampleRegion region(4 * MB);
  void* big = region.alloc(3 * MB);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(region.alloc(2 * MB), nullptr);
  EXPECT_EQ(region.alloc(5 * MB), nullptr);  // larger than the whole region
  region.free(big);
  EXPECT_NE(region.alloc(2 * MB), nullptr);
}

TEST(SampleMemoryTest, PagesAboveTheTopAreGivenBack) {
  SampleRegion region(16 * MB);
  auto* keep = static_cast<uint8_t*>(region.alloc(100));
  auto* block = static_cast<uint8_t*>(region.alloc(6 * MB));
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, 6 * MB);
  ASSERT_GE(resident_pages(block, 6 * MB), 6 * MB / size_t(sysconf(_SC_PAGESIZE)));

  region.free(block);
  // The 2 MB page holding the kept block may stay; the rest goes.
  uint8_t* above_kept_page = reinterpret_cast<uint8_t*>(
      (address(keep) / SampleRegion::PAGE + 1) * SampleRegion::PAGE);
  EXPECT_EQ(resident_pages(above_kept_page, 4 * MB), 0u);
  EXPECT_EQ(keep[0] = 7, 7);  // still usable
}

TEST(SampleMemoryTest, TrimKeepsTheBlocksAndDropsTheRestOfTheirPage) {
  SampleRegion region(16 * MB);
  auto* block = static_cast<uint8_t*>(region.alloc(300000));
  std::memset(block, 5, 300000);
  uint8_t* page_start = block - SampleRegion::ALIGN;  // the first block starts the region
  uint8_t* beyond = page_start + 512 * 1024;
  beyond[0] = 1;  // as a 2 MB page fault would have brought in
  region.trim();
  EXPECT_EQ(resident_pages(beyond, SampleRegion::PAGE - 512 * 1024), 0u);
  EXPECT_EQ(block[0], 5);
  EXPECT_EQ(block[299999], 5);
  void* next = region.alloc(1000);  // the trimmed pages still serve later blocks
  std::memset(next, 6, 1000);
  EXPECT_EQ(block[299999], 5);
}

TEST(SampleMemoryTest, ProcessAllocatorFreesBlocksFromEitherSource) {
  void* from_region = sample_memory_alloc(4096);
  void* from_malloc = std::malloc(4096);  // as tests and fallbacks hand in
  ASSERT_NE(from_region, nullptr);
  std::memset(from_region, 0, 4096);
  sample_memory_free(from_region);
  sample_memory_free(from_malloc);
  sample_memory_free(nullptr);
  void* checked = checked_sample_alloc(100000);
  std::memset(checked, 0, 100000);
  sample_memory_free(checked);
}

}  // namespace
