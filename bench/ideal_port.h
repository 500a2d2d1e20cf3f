// The cheapest device that keeps the handshake: acknowledges every strobe at once and, in
// the eight handshakes after each 80-byte packet, presents the reply A5 00 03 03. It counts
// every access, so a benchmark can compare the link layer's accesses with the minimum.
#pragma once

#include <cstdint>

#include "link/port_access.h"

namespace marlby::bench {

class IdealPort final : public PortAccess {
 public:
  std::uint8_t Read(std::uint16_t address) override {
    ++accesses;
    if (address != kStatus) {
      return 0;
    }
    return status_;
  }
  void Write(std::uint16_t address, std::uint8_t value) override {
    ++accesses;
    if (address != kControl) {
      return;
    }
    if (value == 0x05) {
      status_ = static_cast<std::uint8_t>(0x80 | Nibble() << 3);
    } else if (status_ & 0x80) {
      status_ = 0x78;
      ++strobes_;
    }
  }

  // Where the next strobe falls: packets are 80 byte strobes and 8 nibble strobes.
  void StartPacket() { strobes_ = 0; }
  void StartBlock() { strobes_ = kNoReply; }

  std::uint64_t accesses = 0;

 private:
  static constexpr std::uint16_t kStatus = 0x379;
  static constexpr std::uint16_t kControl = 0x37A;
  static constexpr std::uint32_t kNoReply = 0x80000000u;

  std::uint8_t Nibble() const {
    static constexpr std::uint8_t kReply[8] = {0xA, 0x5, 0x0, 0x0, 0x0, 0x3, 0x0, 0x3};
    const std::uint32_t i = strobes_ - 80;
    return i < 8 ? kReply[i] : 0x0F;
  }

  std::uint8_t status_ = 0x78;
  std::uint32_t strobes_ = kNoReply;
};

}  // namespace marlby::bench
