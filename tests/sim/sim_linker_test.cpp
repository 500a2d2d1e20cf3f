// The simulated linker driven access by access, without the link layer: what the host sees
// on the status lines for each control and data write.
#include "sim/sim_linker.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "link/frames.h"

namespace marlby::sim {
namespace {

constexpr std::uint16_t kData = 0x378;
constexpr std::uint16_t kStatus = 0x379;
constexpr std::uint16_t kControl = 0x37A;

std::vector<std::uint8_t> Packet(std::uint8_t code, std::uint16_t value) {
  std::vector<std::uint8_t> p(kCommandPacketSize, 0);
  const std::uint8_t header[] = {0x49, 0x2D, 0x4C, 0x69, 0x6E, 0x6B, 0x65, 0x72,
                                 0x2E, 0x31, 0x30, 0x30, 0x00, 0x00, 0x01, 0xE8};
  std::copy(std::begin(header), std::end(header), p.begin());
  const auto low = static_cast<std::uint8_t>(value);
  const auto high = static_cast<std::uint8_t>(value >> 8);
  p[16] = code;
  p[17] = static_cast<std::uint8_t>(code ^ low ^ high ^ 0xA5);
  p[18] = low;
  p[19] = high;
  return p;
}

// One outgoing handshake with no waiting; returns the status seen while strobed.
std::uint8_t SendByte(SimLinker& sim, std::uint8_t value) {
  sim.Write(kData, value);
  sim.Write(kControl, 0x05);
  const std::uint8_t acked = sim.Read(kStatus);
  sim.Write(kControl, 0x04);
  return acked;
}

void Send(SimLinker& sim, const std::vector<std::uint8_t>& bytes) {
  for (std::uint8_t b : bytes) {
    ASSERT_EQ(SendByte(sim, b) & 0x80, 0x80);
    ASSERT_EQ(sim.Read(kStatus), SimLinker::kStatusIdle);
  }
}

// Four reply bytes, each from two nibble handshakes, high nibble first.
std::array<std::uint8_t, 4> ReadReply(SimLinker& sim) {
  std::array<std::uint8_t, 4> reply{};
  for (std::uint8_t& byte : reply) {
    for (int half = 0; half < 2; ++half) {
      EXPECT_EQ(sim.Read(kStatus) & 0x80, 0);
      sim.Write(kControl, 0x05);
      const std::uint8_t s = sim.Read(kStatus);
      EXPECT_EQ(s & 0x80, 0x80);
      EXPECT_EQ(s & 0x07, SimLinker::kStatusLowBits);
      byte = static_cast<std::uint8_t>(byte << 4 | ((s >> 3) & 0x0F));
      sim.Write(kControl, 0x04);
    }
  }
  return reply;
}

void ResetPulse(SimLinker& sim) {
  sim.Write(kControl, 0x00);
  sim.Write(kControl, 0x04);
}

TEST(SimLinkerPort, HandshakeFollowsTheStrobeAndDataReadsChangeNothing) {
  SimLinker sim;
  EXPECT_EQ(sim.Read(kStatus), SimLinker::kStatusIdle);
  sim.Write(kData, 0x49);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(sim.Read(kData), 0x49);  // the data latch reads back
  }
  EXPECT_EQ(sim.Read(kStatus), SimLinker::kStatusIdle);
  sim.Write(kControl, 0x05);
  EXPECT_EQ(sim.Read(kStatus), SimLinker::kStatusAckIn);
  sim.Write(kControl, 0x05);  // still the same strobe: no second byte
  sim.Write(kData, 0x77);     // too late for this handshake
  sim.Write(kControl, 0x04);
  EXPECT_EQ(sim.Read(kStatus), SimLinker::kStatusIdle);
  sim.Write(kControl, 0x04);

  const SimFrame pending = sim.PendingFrame();
  EXPECT_EQ(pending.kind, SimFrameKind::kPacket);
  EXPECT_EQ(pending.bytes, std::vector<std::uint8_t>{0x49});
  EXPECT_EQ(sim.Record().bytesTaken, 1u);
  const SimAccessCounts& c = sim.Counts();
  EXPECT_EQ(c.dataReads, 1000u);
  EXPECT_EQ(c.statusReads, 4u);
  EXPECT_EQ(c.controlWrites, 4u);
  EXPECT_EQ(c.dataWrites, 2u);
  EXPECT_EQ(c.stray, 0u);
}

TEST(SimLinkerPort, AnswersEveryPacketWithAReplyHighNibbleFirst) {
  SimLinker sim;
  Send(sim, Packet(4, 0));
  EXPECT_EQ(sim.Record().packets, 1u);
  EXPECT_EQ(ReadReply(sim), (std::array<std::uint8_t, 4>{0xA5, 0x04, 0x03, 0x07}));
  EXPECT_EQ(sim.Read(kStatus), SimLinker::kStatusIdle);

  // Back to taking a packet: the next one is answered again.
  Send(sim, Packet(5, 0));
  EXPECT_EQ(ReadReply(sim), (std::array<std::uint8_t, 4>{0xA5, 0x05, 0x03, 0x06}));

  const SimRecord& r = sim.Record();
  ASSERT_EQ(r.frames.size(), 4u);
  EXPECT_EQ(r.frames[0].kind, SimFrameKind::kPacket);
  EXPECT_EQ(r.frames[0].bytes, Packet(4, 0));
  EXPECT_EQ(r.frames[1].kind, SimFrameKind::kReply);
  EXPECT_EQ(r.frames[1].bytes, (std::vector<std::uint8_t>{0xA5, 0x04, 0x03, 0x07}));
  EXPECT_EQ(r.frames[2].bytes, Packet(5, 0));
  EXPECT_EQ(r.replies, 2u);
  EXPECT_EQ(r.dataWritesDuringReply, 0u);
}

struct ReplyCase {
  SimOptions options;
  std::array<std::uint8_t, 4> toCommand5;
  std::array<std::uint8_t, 4> toCommand4;
};

TEST(SimLinkerPort, ReplyBytesOfEachBehaviour) {
  const ReplyCase cases[] = {
      {{SimBehaviour::kReady, 0}, {0xA5, 5, 0x03, 0x06}, {0xA5, 4, 0x03, 0x07}},
      {{SimBehaviour::kNeverReady, 0}, {0xA5, 5, 0x01, 0x04}, {0xA5, 4, 0x01, 0x05}},
      {{SimBehaviour::kReadyAfterReset, 1}, {0xA5, 5, 0x01, 0x04}, {0xA5, 4, 0x01, 0x05}},
      // Wrong marker, XOR still 0xA5: only the marker rule refuses it.
      {{SimBehaviour::kNoAcceptedReply, 0}, {0x5A, 5, 0x03, 0xF9}, {0x5A, 4, 0x03, 0xF8}},
      {{SimBehaviour::kBadCheck, 0}, {0xA5, 5, 0x03, 0x06}, {0xA5, 4, 0x03, 0xF8}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(SimBehaviourText(c.options));
    SimLinker sim(c.options);
    Send(sim, Packet(5, 0));
    EXPECT_EQ(ReadReply(sim), c.toCommand5);
    Send(sim, Packet(4, 0));
    EXPECT_EQ(ReadReply(sim), c.toCommand4);
  }
}

TEST(SimLinkerPort, TakesBlocksMostSignificantByteFirstAfterATransferCommand) {
  SimLinker sim;
  Send(sim, Packet(6, 1));
  ReadReply(sim);

  // Command block for 0x02000400, on the wire.
  std::vector<std::uint8_t> command(kBlockSize, 0);
  const std::uint8_t head[] = {0xA4, 0x6E, 0x5B, 0x91, 0, 0, 0, 6, 0x02, 0, 0x04, 0, 0, 0, 0, 1};
  std::copy(std::begin(head), std::end(head), command.begin() + 12);
  Send(sim, command);
  std::vector<std::uint8_t> payload(kBlockSize);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<std::uint8_t>(i * 7);
  }
  Send(sim, payload);

  const SimRecord& r = sim.Record();
  ASSERT_EQ(r.frames.size(), 4u);
  const SimFrame& cb = r.frames[2];
  EXPECT_EQ(cb.kind, SimFrameKind::kCommandBlock);
  // Buffer order: each word's bytes reversed.
  EXPECT_EQ(std::vector<std::uint8_t>(cb.bytes.begin() + 12, cb.bytes.begin() + 28),
            (std::vector<std::uint8_t>{0x91, 0x5B, 0x6E, 0xA4, 6, 0, 0, 0, 0, 0x04, 0, 0x02, 1, 0,
                                       0, 0}));
  const SimFrame& pb = r.frames[3];
  EXPECT_EQ(pb.kind, SimFrameKind::kPayloadBlock);
  EXPECT_EQ(pb.address, 0x02000400u);
  EXPECT_EQ(pb.index, 0u);
  ASSERT_EQ(pb.bytes.size(), kBlockSize);
  for (std::size_t j = 0; j < kBlockSize; ++j) {
    ASSERT_EQ(pb.bytes[(j & ~std::size_t{3}) + 3 - (j & 3)], payload[j]) << j;
  }
  EXPECT_EQ(sim.Memory(0x02000400, kBlockSize), pb.bytes);
  EXPECT_EQ(sim.Memory(0x02000000, 0x400), std::vector<std::uint8_t>(0x400, 0));

  // The transfer is over: the next bytes are a packet again, answered by a reply.
  Send(sim, Packet(4, 0));
  EXPECT_EQ(ReadReply(sim)[0], 0xA5);
  EXPECT_EQ(r.packets, 2u);
}

TEST(SimLinkerPort, ResetPulseCutsTheFrameOffAndShowsTheIdlePattern) {
  SimLinker sim;
  const auto packet = Packet(4, 0);
  Send(sim, std::vector<std::uint8_t>(packet.begin(), packet.begin() + 30));
  sim.Write(kControl, 0x05);  // strobed when the pulse comes
  sim.Write(kControl, 0x00);
  sim.Write(kControl, 0x00);  // nInit held low: still one pulse
  EXPECT_EQ(sim.Read(kStatus) & 0xF8, 0x78);
  sim.Write(kControl, 0x04);
  EXPECT_EQ(sim.Read(kStatus) & 0xF8, 0x78);
  EXPECT_EQ(sim.Record().resetPulses, 1u);

  // A whole packet after the pulse is taken from its first byte.
  Send(sim, packet);
  EXPECT_EQ(ReadReply(sim), (std::array<std::uint8_t, 4>{0xA5, 0x04, 0x03, 0x07}));

  const SimRecord& r = sim.Record();
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_FALSE(r.frames[0].complete);
  EXPECT_EQ(r.frames[0].bytes, std::vector<std::uint8_t>(packet.begin(), packet.begin() + 30));
  EXPECT_TRUE(r.frames[1].complete);
  EXPECT_EQ(r.frames[1].bytes, packet);
  EXPECT_EQ(r.packets, 1u);
}

TEST(SimLinkerPort, DecodesItsOwnBaseAndCountsEverythingElseAsStray) {
  SimLinker sim({}, 0x278);
  EXPECT_EQ(sim.Read(0x379), SimLinker::kStrayRead);
  sim.Write(0x37A, 0x05);
  sim.Write(0x378, 0x12);
  EXPECT_EQ(sim.Read(0x279), SimLinker::kStatusIdle);  // the strobe above went elsewhere
  sim.Write(0x279, 0x00);                              // status is read-only
  EXPECT_EQ(sim.Read(0x27A), 0x04);                    // control reads back, but is stray
  sim.Write(0x27B, 0x00);
  sim.Write(0x27A, 0x05);
  EXPECT_EQ(sim.Read(0x279), SimLinker::kStatusAckIn);
  const SimAccessCounts& c = sim.Counts();
  EXPECT_EQ(c.stray, 6u);
  EXPECT_EQ(c.statusReads, 2u);
  EXPECT_EQ(c.controlWrites, 1u);
  EXPECT_EQ(c.dataWrites, 0u);
}

TEST(SimLinkerPort, SlowAckShowsEachChangeOnlyOnTheKthStatusRead) {
  constexpr std::uint32_t k = 5;
  SimLinker sim({SimBehaviour::kSlowAck, k});
  sim.Write(kData, 0x49);
  sim.Write(kControl, 0x05);
  for (std::uint32_t i = 1; i < k; ++i) {
    EXPECT_EQ(sim.Read(kStatus) & 0x80, 0) << i;
    sim.Read(kData);  // the host's delay reads do not count
  }
  EXPECT_EQ(sim.Read(kStatus) & 0x80, 0x80);
  sim.Write(kControl, 0x04);
  for (std::uint32_t i = 1; i < k; ++i) {
    EXPECT_EQ(sim.Read(kStatus) & 0x80, 0x80) << i;
  }
  EXPECT_EQ(sim.Read(kStatus), SimLinker::kStatusIdle);
  EXPECT_EQ(sim.Record().bytesTaken, 1u);

  // Released before the acknowledge showed: the byte was not taken.
  sim.Write(kData, 0x2D);
  sim.Write(kControl, 0x05);
  for (std::uint32_t i = 1; i < k; ++i) {
    sim.Read(kStatus);
  }
  sim.Write(kControl, 0x04);
  EXPECT_EQ(sim.Read(kStatus), SimLinker::kStatusIdle);
  EXPECT_EQ(sim.Record().bytesTaken, 1u);
  EXPECT_EQ(sim.PendingFrame().bytes, std::vector<std::uint8_t>{0x49});

  // The idle pattern shows at once after a reset pulse.
  sim.Write(kControl, 0x05);
  ResetPulse(sim);
  EXPECT_EQ(sim.Read(kStatus), SimLinker::kStatusIdle);
}

TEST(SimLinkerPort, StopAtPacketByteNeverAcknowledgesUntilAReset) {
  SimLinker sim({SimBehaviour::kStopAtPacketByte, 2});
  const auto packet = Packet(4, 0);
  EXPECT_EQ(SendByte(sim, packet[0]), SimLinker::kStatusAckIn);
  EXPECT_EQ(SendByte(sim, packet[1]), SimLinker::kStatusAckIn);
  EXPECT_EQ(SendByte(sim, packet[2]), SimLinker::kStatusIdle);
  EXPECT_EQ(SendByte(sim, packet[2]), SimLinker::kStatusIdle);
  EXPECT_EQ(sim.Record().bytesTaken, 2u);
  ResetPulse(sim);
  Send(sim, packet);  // only the first packet stops
  EXPECT_EQ(ReadReply(sim)[0], 0xA5);
}

TEST(SimLinkerPort, CountsAHostThatWritesDataWhileAReplyIsDue) {
  SimLinker sim;
  Send(sim, Packet(4, 0));
  SendByte(sim, 0x49);  // sent as if a packet byte: it fetches a reply nibble instead
  EXPECT_EQ(sim.Record().dataWritesDuringReply, 1u);
  EXPECT_EQ(sim.Record().bytesTaken, kCommandPacketSize);
}

TEST(SimLinkerPort, ClearRecordKeepsTheProtocolState) {
  SimLinker sim;
  const auto packet = Packet(4, 0);
  Send(sim, std::vector<std::uint8_t>(packet.begin(), packet.begin() + 40));
  sim.ClearRecord();
  EXPECT_EQ(sim.Counts().statusReads, 0u);
  EXPECT_TRUE(sim.Record().frames.empty());
  Send(sim, std::vector<std::uint8_t>(packet.begin() + 40, packet.end()));
  EXPECT_EQ(sim.Record().packets, 1u);
  EXPECT_EQ(sim.Record().frames[0].bytes, packet);
}

}  // namespace
}  // namespace marlby::sim
