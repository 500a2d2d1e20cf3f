#include "tests/support/fake_linker.h"

#include "link/frames.h"
#include "link/port.h"

namespace marlby::test {

FakeLinker::FakeLinker(ReplyFn reply) : reply_(std::move(reply)) {}

std::uint8_t FakeLinker::Status() const {
  if (inReset_) {
    return resetStatus;
  }
  if (!acked_) {
    return 0x78;
  }
  std::uint8_t nibble = 0x0F;
  if (nibbleIndex_ >= 0) {
    const std::uint8_t byte = replyBytes_[static_cast<std::size_t>(nibbleIndex_ / 2)];
    nibble = static_cast<std::uint8_t>(nibbleIndex_ % 2 == 0 ? byte >> 4 : byte & 0x0F);
  }
  return static_cast<std::uint8_t>(0x80 | nibble << 3);
}

std::uint8_t FakeLinker::Read(std::uint16_t address) {
  const std::uint8_t value = address == g_lptBase + kLptStatus ? Status() : 0;
  log_.push_back(R(address, value));
  return value;
}

void FakeLinker::Write(std::uint16_t address, std::uint8_t value) {
  log_.push_back(W(address, value));
  if (address == g_lptBase + kLptData) {
    data_ = value;
    return;
  }
  if (address != g_lptBase + kLptControl) {
    return;
  }
  if (value == kControlReset) {
    ++resets_;
    inReset_ = true;
    acked_ = false;
    packetBytes_ = 0;
    nibbleIndex_ = -1;
    replyPending_ = false;
    return;
  }
  if (value == kControlStrobe) {
    inReset_ = false;
    Strobe();
    return;
  }
  if (acked_ && nibbleIndex_ >= 0 && ++nibbleIndex_ == 8) {
    nibbleIndex_ = -1;
  }
  if (replyPending_) {
    replyPending_ = false;
    nibbleIndex_ = 0;
  }
  acked_ = false;
}

void FakeLinker::Strobe() {
  if (quiet_) {
    return;
  }
  if (nibbleIndex_ >= 0) {
    acked_ = true;
    return;
  }
  if (stopAtByte >= 0 && static_cast<int>(received_.size()) == stopAtByte) {
    return;
  }
  acked_ = true;
  received_.push_back(data_);
  if (takeOnly || ++packetBytes_ < static_cast<int>(kCommandPacketSize)) {
    return;
  }
  packetBytes_ = 0;
  const std::uint8_t code = received_[received_.size() - kCommandPacketSize + 16];
  codes_.push_back(code);
  const auto reply = reply_(static_cast<int>(codes_.size()) - 1, code);
  if (!reply) {
    quiet_ = true;
    return;
  }
  replyBytes_ = *reply;
  replyPending_ = true;  // the reply starts once this byte's strobe is released
}

}  // namespace marlby::test
