// A simulated linker with the handheld behind it, standing in for the cable at the port seam.
//
// It is moved only by the accesses it receives: control writes (strobe, release, reset
// pulse) and data writes change its state, status reads answer from it, and data reads are
// counted and otherwise ignored (they are the host's clock). It keeps the linker's rules:
//   - after a reset pulse the status lines show the idle pattern: status 0x7F;
//   - while it can take or give a byte status bit 7 is 0; a strobe (control bit 0 set)
//     raises it to 1, its release (bit 0 clear) lowers it again;
//   - incoming bytes are latched from the data register at the strobe;
//   - outgoing nibbles stand on status bits 3..6 while bit 7 is 1, high nibble first;
//   - every 80-byte packet is answered by a 4-byte reply, A5 <code> <status> <code ^ status>,
//     status 0x03 when ready, 0x01 when not;
//   - after the reply to a packet whose slot 0 holds code 6 with value n it takes one command
//     block and n payload blocks, each 1,024 bytes, with no reply;
//   - a reset pulse (control bit 2 going low) returns it to waiting for a packet.
// Status bits 0..2 have no line behind them and always read 1, as on a common port.
//
// The named behaviours of SimOptions change this as sim_behaviour.h describes. The details
// that matter to tests:
//   - stop-at-packet-byte:N holds status bit 7 at 0 after the strobe of byte N of the first
//     packet (it never acknowledges, it does not hold Busy); bytes 0..N-1 were taken. It
//     stays stuck, refusing every strobe, until a reset pulse, after which it behaves as
//     ready.
//   - stop-after-packet:N: once the reply to the N-th packet (counted from 1, since
//     construction) has been read, the lines float as with no cable, and no reset pulse
//     brings them back.
//   - slow-ack:K: after every strobe and every release the new status (bit 7 and the nibble
//     lines) shows only on the K-th status read; the K-1 reads before it still show the old
//     one. A release before the acknowledge has shown undoes the handshake: nothing is taken
//     or sent. A reset pulse shows the idle pattern at once.
//   - Reset pulses are counted as the control line carries them, also while unplugged.
//
// Cheap per access: no allocation, lookup or virtual call of its own; only the end of a
// frame records something (one allocation per frame kept).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/frames.h"
#include "link/port_access.h"
#include "sim/sim_behaviour.h"
#include "sim/sim_memory.h"

namespace marlby::sim {

enum class SimFrameKind { kPacket, kReply, kCommandBlock, kPayloadBlock };

struct SimFrame {
  SimFrameKind kind = SimFrameKind::kPacket;
  // False for a frame that a reset pulse cut off, and for SimLinker::PendingFrame.
  bool complete = true;
  // Payload blocks: the address the block was written to, and its number in its transfer
  // (from 0).
  std::uint32_t address = 0;
  std::uint32_t index = 0;
  // Packets and replies: in order of arrival (a packet's buffer order). Complete blocks: in
  // buffer order, as DataBlock holds them (each wire word's bytes reversed). Incomplete
  // frames: the bytes that got through, in order of arrival on the wire (a reply: its whole
  // bytes). Payload blocks: empty unless SimOptions::recordPayload.
  std::vector<std::uint8_t> bytes;
};

struct SimRecord {
  std::vector<SimFrame> frames;  // in order of arrival
  std::uint64_t resetPulses = 0;
  // Complete frames of each kind.
  std::uint64_t packets = 0;
  std::uint64_t replies = 0;
  std::uint64_t commandBlocks = 0;
  std::uint64_t payloadBlocks = 0;
  std::uint64_t bytesTaken = 0;           // every byte acknowledged into any frame
  std::uint64_t payloadBytesDropped = 0;  // landed outside the memory model
  // Data writes while the linker was sending a reply: the host is out of step.
  std::uint64_t dataWritesDuringReply = 0;
};

struct SimAccessCounts {
  std::uint64_t dataReads = 0;
  std::uint64_t statusReads = 0;
  std::uint64_t controlWrites = 0;
  std::uint64_t dataWrites = 0;
  // Any other address, a read of the control register or a write to the status register.
  std::uint64_t stray = 0;
};

class SimLinker final : public PortAccess {
 public:
  static constexpr std::uint8_t kStatusIdle = 0x7F;   // bit 7 = 0, every line high
  static constexpr std::uint8_t kStatusAckIn = 0xFF;  // bit 7 = 1 while taking a byte
  static constexpr std::uint8_t kStatusLowBits = 0x07;
  static constexpr std::uint8_t kReadyStatus = 0x03;
  static constexpr std::uint8_t kNotReadyStatus = 0x01;
  static constexpr std::uint8_t kStrayRead = 0xFF;

  explicit SimLinker(SimOptions options = {}, std::uint32_t base = 0x378);

  std::uint8_t Read(std::uint16_t address) override;
  void Write(std::uint16_t address, std::uint8_t value) override;

  const SimOptions& Options() const { return options_; }
  const SimRecord& Record() const { return record_; }
  const SimAccessCounts& Counts() const { return counts_; }

  // What arrived in the handheld's memory; zero where nothing was written.
  std::vector<std::uint8_t> Memory(std::uint32_t address, std::size_t length) const {
    return memory_.Read(address, length);
  }
  const SimMemory& MemoryModel() const { return memory_; }

  // The frame being received or sent now, as far as it got (complete = false). Between
  // frames it is an empty frame of the kind expected next.
  SimFrame PendingFrame() const;

  // True once the status lines float: unplugged, or the cable pulled after a packet.
  bool Floating() const { return floating_; }

  // Forgets the record and the access counts; the protocol state and the memory stay.
  void ClearRecord();

 private:
  enum class Phase : std::uint8_t { kPacket, kReply, kBlock };
  enum class Handshake : std::uint8_t { kWaiting, kAcked, kRefused };

  void OnControl(std::uint8_t value);
  void OnStrobe();
  void OnRelease();
  void ResetPulse();
  void Show(std::uint8_t status);
  void EndPacket();
  void EndReply();
  void EndBlock();
  void Float();  // the cable is gone: every line high from now on
  void RecordCutOff();
  bool Ready() const;

  SimOptions options_;
  std::uint32_t base_;
  // After a change of status, the read that first shows it (0: shown at once). Until that
  // read, hold_ counts down and reads show held_.
  std::uint32_t slowHold_;

  // Port side.
  std::uint8_t data_ = 0;
  std::uint8_t control_ = 0x04;
  bool strobeAsserted_ = false;
  bool initAsserted_ = false;
  std::uint8_t status_ = kStatusIdle;  // what status reads show once hold_ is 0
  std::uint8_t held_ = kStatusIdle;    // what they show before that
  std::uint32_t hold_ = 0;
  Handshake handshake_ = Handshake::kWaiting;
  std::uint8_t latch_ = 0;
  bool floating_ = false;

  // Protocol side.
  Phase phase_ = Phase::kPacket;
  std::uint32_t index_ = 0;  // byte of the packet or block, nibble of the reply
  bool stallArmed_ = false;
  bool stuck_ = false;
  std::uint64_t resetsSeen_ = 0;
  std::uint64_t packetsSeen_ = 0;
  std::array<std::uint8_t, kCommandPacketSize> packet_{};
  std::array<std::uint8_t, sizeof(LinkReply)> reply_{};
  std::array<std::uint8_t, 8> nibbleStatus_{};
  std::array<std::uint8_t, kBlockSize> block_{};  // buffer order
  bool transferFollows_ = false;                  // the packet was a transfer command
  std::uint32_t blockIndex_ = 0;                  // 0: the command block
  std::uint32_t payloadBlocks_ = 0;               // announced by the packet
  std::uint32_t address_ = 0;                     // from the command block's entry 0

  SimRecord record_;
  SimAccessCounts counts_;
  SimMemory memory_;
};

}  // namespace marlby::sim
