// A minimal linker for the link-operation tests: acknowledges every strobe at once, takes
// bytes, answers each 80-byte packet with the reply that the test chooses, and logs every
// access. Reset pulses return it to waiting for a packet.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tests/support/recording_port.h"

namespace marlby::test {

using ReplyBytes = std::array<std::uint8_t, 4>;

class FakeLinker : public PortAccess {
 public:
  // Reply to the packet with this index (0-based) whose slot 0 holds `code`; nullopt means
  // the fake goes quiet: it never acknowledges the reply's first nibble.
  using ReplyFn = std::function<std::optional<ReplyBytes>(int packet, std::uint8_t code)>;

  explicit FakeLinker(ReplyFn reply);

  std::uint8_t Read(std::uint16_t address) override;
  void Write(std::uint16_t address, std::uint8_t value) override;

  std::uint8_t resetStatus = 0x78;  // status from a reset pulse until the next strobe
  int stopAtByte = -1;    // the byte with this index (over the whole run) is never acknowledged
  bool takeOnly = false;  // never reply: every handshake takes a byte (block sends)

  const std::vector<Access>& log() const { return log_; }
  const std::vector<std::uint8_t>& received() const { return received_; }
  const std::vector<std::uint8_t>& codes() const { return codes_; }  // slot-0 code per packet
  int resets() const { return resets_; }
  std::size_t Count(bool write, std::uint16_t address) const {
    return CountAccesses(log_, write, address);
  }

 private:
  void Strobe();
  std::uint8_t Status() const;

  ReplyFn reply_;
  std::vector<Access> log_;
  std::vector<std::uint8_t> received_;
  std::vector<std::uint8_t> codes_;
  std::uint8_t data_ = 0;
  bool acked_ = false;
  bool quiet_ = false;
  int packetBytes_ = 0;
  int nibbleIndex_ = -1;  // >= 0 while a reply is going out
  ReplyBytes replyBytes_{};
  bool replyPending_ = false;
  int resets_ = 0;
  bool inReset_ = false;
};

// Reply helpers.
inline std::optional<ReplyBytes> Ready() {
  return ReplyBytes{0xA5, 0x00, 0x03, 0x03};
}
inline std::optional<ReplyBytes> NotReady() {
  return ReplyBytes{0xA5, 0x00, 0x01, 0x01};
}
inline std::optional<ReplyBytes> BadCheck() {
  return ReplyBytes{0xA5, 0x00, 0x03, 0x00};
}

}  // namespace marlby::test
