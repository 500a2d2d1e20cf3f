// The handheld's memory as far as uploads reach it: 64 MiB from the start of work RAM,
// held only as far as something was written, zero everywhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace marlby::sim {

class SimMemory {
 public:
  static constexpr std::uint32_t kBase = 0x02000000;
  static constexpr std::size_t kCapacity = std::size_t{64} << 20;

  // Stores `bytes` at `address`. The part that falls outside [kBase, kBase + kCapacity) is
  // dropped; returns the number of bytes stored.
  std::size_t Write(std::uint32_t address, std::span<const std::uint8_t> bytes);

  // `length` bytes from `address`: what was written there, zero where nothing was (and
  // outside the model).
  std::vector<std::uint8_t> Read(std::uint32_t address, std::size_t length) const;

  // One past the highest address written so far (kBase when nothing was).
  std::uint32_t End() const { return kBase + static_cast<std::uint32_t>(bytes_.size()); }

  void Clear() { bytes_ = {}; }

 private:
  std::vector<std::uint8_t> bytes_;  // from kBase up to the highest byte written
};

}  // namespace marlby::sim
