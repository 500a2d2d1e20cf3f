#include "sim/sim_linker.h"

#include "link/port.h"

namespace marlby::sim {

namespace {

constexpr std::uint8_t kControlStrobeBit = 0x01;  // nStrobe, inverted: 1 = asserted
constexpr std::uint8_t kControlInitBit = 0x04;    // nInit, not inverted: 0 = asserted
constexpr std::uint8_t kBusyBit = 0x80;
constexpr std::uint8_t kBadMarker = 0x5A;
constexpr std::size_t kSlot0Code = 16;
constexpr std::size_t kSlot0ValueLow = 18;
constexpr std::size_t kSlot0ValueHigh = 19;
constexpr std::uint8_t kTransferCode = 6;
constexpr std::uint8_t kReadyQueryCode = 4;
constexpr std::size_t kEntry0Address = kBlockEntriesOffset + 4;

// Wire byte j of a block is buffer byte BufferIndex(j): each word goes most significant
// byte first, and the mapping is its own inverse.
constexpr std::size_t BufferIndex(std::size_t j) {
  return (j & ~std::size_t{3}) | (3 - (j & 3));
}

constexpr std::uint8_t NibbleStatus(std::uint8_t nibble) {
  return static_cast<std::uint8_t>(kBusyBit | (nibble & 0x0F) << 3 | SimLinker::kStatusLowBits);
}

std::uint32_t ReadWord(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

SimLinker::SimLinker(SimOptions options, std::uint32_t base)
    : options_(options),
      base_(base),
      slowHold_(options.behaviour == SimBehaviour::kSlowAck ? options.parameter : 0),
      floating_(options.behaviour == SimBehaviour::kUnplugged),
      stallArmed_(options.behaviour == SimBehaviour::kStopAtPacketByte) {
  record_.frames.reserve(64);
}

std::uint8_t SimLinker::Read(std::uint16_t address) {
  const std::uint32_t reg = address - base_;
  if (reg == kLptStatus) {
    ++counts_.statusReads;
    if (hold_ != 0 && --hold_ != 0) {
      return held_;
    }
    return status_;
  }
  if (reg == kLptData) {
    ++counts_.dataReads;
    return data_;  // the data latch reads back, as on a port in forward mode
  }
  ++counts_.stray;
  return reg == kLptControl ? control_ : kStrayRead;
}

void SimLinker::Write(std::uint16_t address, std::uint8_t value) {
  const std::uint32_t reg = address - base_;
  if (reg == kLptControl) {
    ++counts_.controlWrites;
    OnControl(value);
    return;
  }
  if (reg == kLptData) {
    ++counts_.dataWrites;
    data_ = value;
    if (phase_ == Phase::kReply && !floating_) {
      ++record_.dataWritesDuringReply;
    }
    return;
  }
  ++counts_.stray;
}

void SimLinker::OnControl(std::uint8_t value) {
  control_ = value;
  const bool init = (value & kControlInitBit) == 0;
  // While nInit holds the linker in reset it does not see the strobe.
  const bool strobe = !init && (value & kControlStrobeBit) != 0;
  if (init != initAsserted_) {
    initAsserted_ = init;
    if (init) {
      ResetPulse();
    }
  }
  if (strobe != strobeAsserted_) {
    strobeAsserted_ = strobe;
    if (strobe) {
      OnStrobe();
    } else {
      OnRelease();
    }
  }
}

void SimLinker::Show(std::uint8_t status) {
  held_ = hold_ != 0 ? held_ : status_;
  status_ = status;
  hold_ = slowHold_;
}

void SimLinker::OnStrobe() {
  if (floating_) {
    return;  // nothing on the far end to answer
  }
  // A strobe before the ready state showed: the linker is ready inside, take it as seen.
  hold_ = 0;
  switch (phase_) {
    case Phase::kPacket:
      if (stuck_ || (stallArmed_ && index_ == options_.parameter)) {
        stallArmed_ = false;
        stuck_ = true;
        handshake_ = Handshake::kRefused;
        return;
      }
      latch_ = data_;
      Show(kStatusAckIn);
      break;
    case Phase::kBlock:
      latch_ = data_;
      Show(kStatusAckIn);
      break;
    case Phase::kReply:
      Show(nibbleStatus_[index_]);
      break;
  }
  handshake_ = Handshake::kAcked;
}

void SimLinker::OnRelease() {
  const Handshake was = handshake_;
  handshake_ = Handshake::kWaiting;
  if (was != Handshake::kAcked) {
    return;
  }
  if (hold_ != 0) {
    // Released before the acknowledge showed: to the host the handshake failed, so nothing
    // was taken or sent.
    status_ = held_;
    hold_ = 0;
    return;
  }
  Show(kStatusIdle);
  switch (phase_) {
    case Phase::kPacket:
      packet_[index_] = latch_;
      ++record_.bytesTaken;
      if (++index_ == kCommandPacketSize) {
        EndPacket();
      }
      break;
    case Phase::kReply:
      if (++index_ == nibbleStatus_.size()) {
        EndReply();
      }
      break;
    case Phase::kBlock:
      block_[BufferIndex(index_)] = latch_;
      ++record_.bytesTaken;
      if (++index_ == kBlockSize) {
        EndBlock();
      }
      break;
  }
}

bool SimLinker::Ready() const {
  switch (options_.behaviour) {
    case SimBehaviour::kNeverReady:
      return false;
    case SimBehaviour::kReadyAfterReset:
      return resetsSeen_ >= options_.parameter;
    default:
      return true;
  }
}

void SimLinker::EndPacket() {
  ++record_.packets;
  ++packetsSeen_;
  stallArmed_ = false;
  record_.frames.push_back({SimFrameKind::kPacket, true, 0, 0,
                            std::vector<std::uint8_t>(packet_.begin(), packet_.end())});

  const std::uint8_t code = packet_[kSlot0Code];
  const std::uint8_t status = Ready() ? kReadyStatus : kNotReadyStatus;
  std::uint8_t marker = kReplyMarker;
  auto fourth = static_cast<std::uint8_t>(code ^ status);
  if (options_.behaviour == SimBehaviour::kNoAcceptedReply) {
    // Keeps the XOR at 0xA5, so only the marker is wrong.
    marker = kBadMarker;
    fourth = static_cast<std::uint8_t>(fourth ^ kReplyMarker ^ kBadMarker);
  } else if (options_.behaviour == SimBehaviour::kBadCheck && code == kReadyQueryCode) {
    fourth = static_cast<std::uint8_t>(~fourth);
  }
  reply_ = {marker, code, status, fourth};
  for (std::size_t i = 0; i < nibbleStatus_.size(); ++i) {
    const std::uint8_t byte = reply_[i / 2];
    nibbleStatus_[i] = NibbleStatus(i % 2 == 0 ? byte >> 4 : byte);
  }
  payloadBlocks_ =
      code == kTransferCode ? (packet_[kSlot0ValueLow] | packet_[kSlot0ValueHigh] << 8) : 0;
  transferFollows_ = code == kTransferCode;
  phase_ = Phase::kReply;
  index_ = 0;
}

void SimLinker::EndReply() {
  ++record_.replies;
  record_.frames.push_back(
      {SimFrameKind::kReply, true, 0, 0, std::vector<std::uint8_t>(reply_.begin(), reply_.end())});
  index_ = 0;
  phase_ = transferFollows_ ? Phase::kBlock : Phase::kPacket;
  blockIndex_ = 0;
  if (options_.behaviour == SimBehaviour::kStopAfterPacket && packetsSeen_ == options_.parameter) {
    Float();
  }
}

void SimLinker::Float() {
  floating_ = true;
  status_ = kStatusIdle;
  hold_ = 0;
}

void SimLinker::EndBlock() {
  index_ = 0;
  if (blockIndex_ == 0) {
    ++record_.commandBlocks;
    address_ = ReadWord(block_.data() + kEntry0Address);
    record_.frames.push_back({SimFrameKind::kCommandBlock, true, 0, 0,
                              std::vector<std::uint8_t>(block_.begin(), block_.end())});
  } else {
    const std::uint32_t k = blockIndex_ - 1;
    const std::uint64_t target = std::uint64_t{address_} + std::uint64_t{kBlockSize} * k;
    std::size_t stored = 0;
    if (target <= 0xFFFFFFFF) {
      stored = memory_.Write(static_cast<std::uint32_t>(target), block_);
    }
    record_.payloadBytesDropped += kBlockSize - stored;
    ++record_.payloadBlocks;
    SimFrame frame{SimFrameKind::kPayloadBlock, true, static_cast<std::uint32_t>(target), k, {}};
    if (options_.recordPayload) {
      frame.bytes.assign(block_.begin(), block_.end());
    }
    record_.frames.push_back(std::move(frame));
    if (options_.behaviour == SimBehaviour::kStopAfterBlock &&
        record_.payloadBlocks == options_.parameter) {
      Float();
    }
  }
  if (blockIndex_++ == payloadBlocks_) {
    phase_ = Phase::kPacket;
  }
}

SimFrame SimLinker::PendingFrame() const {
  SimFrame frame;
  frame.complete = false;
  switch (phase_) {
    case Phase::kPacket:
      frame.kind = SimFrameKind::kPacket;
      frame.bytes.assign(packet_.begin(), packet_.begin() + index_);
      break;
    case Phase::kReply:
      frame.kind = SimFrameKind::kReply;
      frame.bytes.assign(reply_.begin(), reply_.begin() + index_ / 2);
      break;
    case Phase::kBlock:
      frame.kind = blockIndex_ == 0 ? SimFrameKind::kCommandBlock : SimFrameKind::kPayloadBlock;
      if (frame.kind == SimFrameKind::kPayloadBlock) {
        frame.index = blockIndex_ - 1;
        frame.address = static_cast<std::uint32_t>(address_ + kBlockSize * frame.index);
        if (!options_.recordPayload) {
          break;
        }
      }
      for (std::size_t j = 0; j < index_; ++j) {
        frame.bytes.push_back(block_[BufferIndex(j)]);
      }
      break;
  }
  return frame;
}

void SimLinker::RecordCutOff() {
  if (index_ == 0) {
    return;
  }
  SimFrame frame = PendingFrame();
  if (frame.kind == SimFrameKind::kReply && frame.bytes.empty()) {
    return;  // not one whole byte of it went out
  }
  record_.frames.push_back(std::move(frame));
}

void SimLinker::ResetPulse() {
  ++record_.resetPulses;
  ++resetsSeen_;
  if (floating_) {
    return;
  }
  RecordCutOff();
  phase_ = Phase::kPacket;
  index_ = 0;
  stuck_ = false;
  handshake_ = Handshake::kWaiting;
  status_ = kStatusIdle;
  hold_ = 0;
}

void SimLinker::ClearRecord() {
  record_ = {};
  record_.frames.reserve(64);
  counts_ = {};
}

}  // namespace marlby::sim
