#include "sim/sim_memory.h"

#include <algorithm>
#include <cstring>

namespace marlby::sim {

namespace {

// The overlap of [address, address + length) with the model, as offsets from kBase.
struct Overlap {
  std::size_t from = 0;  // offset into the model
  std::size_t skip = 0;  // bytes of the request before the model
  std::size_t count = 0;
};

Overlap Clip(std::uint32_t address, std::size_t length) {
  const std::uint64_t begin = address;
  const std::uint64_t end = begin + length;
  const std::uint64_t lo = std::max<std::uint64_t>(begin, SimMemory::kBase);
  const std::uint64_t hi = std::min<std::uint64_t>(end, SimMemory::kBase + SimMemory::kCapacity);
  if (lo >= hi) {
    return {};
  }
  return {static_cast<std::size_t>(lo - SimMemory::kBase), static_cast<std::size_t>(lo - begin),
          static_cast<std::size_t>(hi - lo)};
}

}  // namespace

std::size_t SimMemory::Write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  const Overlap o = Clip(address, bytes.size());
  if (o.count == 0) {
    return 0;
  }
  const std::size_t end = o.from + o.count;
  if (end > bytes_.size()) {
    // Blocks arrive in rising order: grow geometrically so a long upload copies little.
    if (end > bytes_.capacity()) {
      bytes_.reserve(std::min(kCapacity, std::max(end, 2 * bytes_.capacity())));
    }
    bytes_.resize(end);
  }
  std::memcpy(bytes_.data() + o.from, bytes.data() + o.skip, o.count);
  return o.count;
}

std::vector<std::uint8_t> SimMemory::Read(std::uint32_t address, std::size_t length) const {
  std::vector<std::uint8_t> out(length, 0);
  const Overlap o = Clip(address, length);
  if (o.count != 0 && o.from < bytes_.size()) {
    const std::size_t count = std::min(o.count, bytes_.size() - o.from);
    std::memcpy(out.data() + o.skip, bytes_.data() + o.from, count);
  }
  return out;
}

}  // namespace marlby::sim
