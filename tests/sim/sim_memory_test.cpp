#include "sim/sim_memory.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace marlby::sim {
namespace {

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

TEST(SimMemory, GivesBackWhatWasWrittenAndZeroElsewhere) {
  SimMemory memory;
  EXPECT_EQ(memory.End(), SimMemory::kBase);
  EXPECT_EQ(memory.Read(SimMemory::kBase, 8), std::vector<std::uint8_t>(8, 0));

  const auto block = Pattern(1024, 1);
  EXPECT_EQ(memory.Write(SimMemory::kBase + 4096, block), 1024u);
  EXPECT_EQ(memory.End(), SimMemory::kBase + 5120);
  EXPECT_EQ(memory.Read(SimMemory::kBase + 4096, 1024), block);
  EXPECT_EQ(memory.Read(SimMemory::kBase, 4096), std::vector<std::uint8_t>(4096, 0));

  // A read running past what was written, and one starting before the model.
  auto tail = memory.Read(SimMemory::kBase + 5118, 4);
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{block[1022], block[1023], 0, 0}));
  auto head = memory.Read(SimMemory::kBase + 4094, 4);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0, 0, block[0], block[1]}));
  EXPECT_EQ(memory.Read(SimMemory::kBase - 2, 2), std::vector<std::uint8_t>(2, 0));

  // Overwriting keeps the rest.
  const auto over = Pattern(4, 0xF0);
  memory.Write(SimMemory::kBase + 4098, over);
  const auto after = memory.Read(SimMemory::kBase + 4096, 8);
  EXPECT_EQ(after, (std::vector<std::uint8_t>{1, 2, 0xF0, 0xF1, 0xF2, 0xF3, 7, 8}));
}

TEST(SimMemory, DropsWhatFallsOutsideTheModel) {
  SimMemory memory;
  const auto block = Pattern(1024, 0);
  const std::uint32_t top = SimMemory::kBase + SimMemory::kCapacity;

  EXPECT_EQ(memory.Write(0, block), 0u);
  EXPECT_EQ(memory.Write(top, block), 0u);
  EXPECT_EQ(memory.Write(0xFFFFFE00, block), 0u);
  EXPECT_EQ(memory.End(), SimMemory::kBase);

  EXPECT_EQ(memory.Write(SimMemory::kBase - 24, block), 1000u);
  EXPECT_EQ(memory.Read(SimMemory::kBase, 2), (std::vector<std::uint8_t>{24, 25}));

  // The last byte of the model is reachable; the half block past it is dropped.
  EXPECT_EQ(memory.Write(top - 512, block), 512u);
  EXPECT_EQ(memory.End(), top);
  const auto last = memory.Read(top - 2, 4);
  EXPECT_EQ(last, (std::vector<std::uint8_t>{block[510], block[511], 0, 0}));
}

}  // namespace
}  // namespace marlby::sim
