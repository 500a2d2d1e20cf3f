// The cheapest device that keeps the handshake: acknowledges every strobe at once, answers
// each 80-byte packet with the reply A5 00 03 03, and takes the command block and payload
// blocks that a transfer command (code 6, count n) announces without replying. It counts every
// access, so a benchmark can compare the link layer's accesses with the minimum.
#pragma once

#include <cstdint>

#include "link/port_access.h"

namespace marlby::bench {

class IdealPort final : public PortAccess {
 public:
  std::uint8_t Read(std::uint16_t address) override {
    ++accesses;
    return address == kStatus ? status_ : 0;
  }

  void Write(std::uint16_t address, std::uint8_t value) override {
    ++accesses;
    if (address == kData) {
      data_ = value;
      return;
    }
    if (address != kControl) {
      return;
    }
    if (value == 0x05) {
      status_ = static_cast<std::uint8_t>(0x80 | Nibble() << 3);
    } else if (value == 0x00) {
      Restart();
    } else if (status_ & 0x80) {
      status_ = 0x78;
      Advance();
    }
  }

  // Where the next strobe falls, for benchmarks that send frames out of an upload's order.
  void StartPacket() { Restart(); }
  void StartBlocks(std::uint32_t blocks) {
    phase_ = kBlocks;
    index_ = 0;
    blockBytes_ = blocks * 1024u;
  }

  std::uint64_t accesses = 0;

 private:
  static constexpr std::uint16_t kData = 0x378;
  static constexpr std::uint16_t kStatus = 0x379;
  static constexpr std::uint16_t kControl = 0x37A;
  enum Phase : std::uint8_t { kPacket, kReply, kBlocks };

  void Restart() {
    phase_ = kPacket;
    index_ = 0;
  }

  std::uint8_t Nibble() const {
    static constexpr std::uint8_t kNibbles[8] = {0xA, 0x5, 0x0, 0x0, 0x0, 0x3, 0x0, 0x3};
    return phase_ == kReply ? kNibbles[index_] : 0x0F;
  }

  // One handshake is over: a byte taken or a reply nibble given.
  void Advance() {
    switch (phase_) {
      case kPacket:
        if (index_ == 16)
          code_ = data_;
        if (index_ == 18)
          count_ = data_;
        if (index_ == 19)
          count_ |= static_cast<std::uint32_t>(data_) << 8;
        if (++index_ == 80) {
          phase_ = kReply;
          index_ = 0;
        }
        break;
      case kReply:
        if (++index_ == 8) {
          if (code_ == 6) {
            StartBlocks(count_ + 1);  // the command block, then the payload
          } else {
            Restart();
          }
        }
        break;
      case kBlocks:
        if (++index_ == blockBytes_) {
          Restart();
        }
        break;
    }
  }

  Phase phase_ = kPacket;
  std::uint32_t index_ = 0;
  std::uint32_t blockBytes_ = 0;
  std::uint32_t count_ = 0;
  std::uint8_t code_ = 0;
  std::uint8_t data_ = 0;
  std::uint8_t status_ = 0x78;
};

}  // namespace marlby::bench
