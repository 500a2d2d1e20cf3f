// The simulated linker seen through the link operations, one case per behaviour.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "link/frames.h"
#include "link/operations.h"
#include "link/port.h"
#include "sim/sim_linker.h"
#include "tests/support/recording_port.h"

namespace marlby::sim {
namespace {

SimOptions Parse(const std::string& text) {
  std::string error;
  const auto options = ParseSimBehaviour(text, &error);
  EXPECT_TRUE(options.has_value()) << error;
  return options.value_or(SimOptions{});
}

std::vector<std::uint8_t> Bytes(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return {b, b + n};
}

struct ConnectCase {
  const char* behaviour;
  int result;
  std::uint64_t packets;  // complete packets the linker took
  std::uint64_t replies;
  std::uint64_t resets;
  std::uint8_t lastStatus;  // g_linkStatus afterwards
};

void PrintTo(const ConnectCase& c, std::ostream* os) {
  *os << c.behaviour;
}

class SimConnect : public testing::TestWithParam<ConnectCase> {};

TEST_P(SimConnect, LadderEndsAsTheLinkerBehaves) {
  const ConnectCase& c = GetParam();
  SimLinker sim(Parse(c.behaviour));
  test::ScopedPort port(sim);

  EXPECT_EQ(LinkConnect(), c.result);

  const SimRecord& r = sim.Record();
  EXPECT_EQ(r.packets, c.packets);
  EXPECT_EQ(r.replies, c.replies);
  EXPECT_EQ(r.resetPulses, c.resets);
  EXPECT_EQ(g_linkStatus, c.lastStatus);
  EXPECT_EQ(r.commandBlocks + r.payloadBlocks, 0u);
  EXPECT_EQ(r.dataWritesDuringReply, 0u);
  EXPECT_EQ(sim.Counts().stray, 0u);
  // Every complete packet is a well-formed command of the ladder.
  for (const SimFrame& f : r.frames) {
    if (f.kind == SimFrameKind::kPacket && f.complete) {
      ASSERT_EQ(f.bytes.size(), kCommandPacketSize);
      EXPECT_TRUE(f.bytes[16] == 1 || f.bytes[16] == 4 || f.bytes[16] == 5);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Behaviours, SimConnect,
    testing::Values(
        // Commands 5 and 4.
        ConnectCase{"ready", 1, 2, 2, 0, 0x03},
        // 5, 4 (not ready), reset, 4, 5, 4.
        ConnectCase{"ready-after-reset", 1, 5, 5, 1, 0x03},
        // 5, 4, reset, 4, 5, 4, reset, 4, 1, 4 (ready at last).
        ConnectCase{"ready-after-reset:2", 1, 8, 8, 2, 0x03},
        ConnectCase{"never-ready", 0, 8, 8, 2, 0x01},
        // 5 refused, reset, 4 refused, reset, 4 refused.
        ConnectCase{"no-accepted-reply", 0, 3, 3, 2, 0x00},
        // 5 (accepted, ready), then every command 4 refused.
        ConnectCase{"bad-check", 0, 4, 4, 2, 0x03}, ConnectCase{"slow-ack:40", 1, 2, 2, 0, 0x03},
        // Command 5 stops at byte 10; the reset pulse of the resync clears it.
        ConnectCase{"stop-at-packet-byte:10", 1, 3, 3, 1, 0x03},
        // Command 5 answered, then the cable is gone: 4 and both resync exchanges time out.
        ConnectCase{"stop-after-packet:1", 0, 1, 1, 2, 0x03},
        // The idle pattern floats up, but no byte is ever taken.
        ConnectCase{"unplugged", 0, 0, 0, 2, 0x00}),
    [](const testing::TestParamInfo<ConnectCase>& p) {
      std::string name = p.param.behaviour;
      for (char& ch : name) {
        if (ch == '-' || ch == ':') {
          ch = '_';
        }
      }
      return name;
    });

class SimLink : public testing::Test {
 protected:
  void Install(SimLinker& sim) { port_.emplace(sim); }
  std::optional<test::ScopedPort> port_;
};

TEST_F(SimLink, StopAtPacketByteTakesTheBytesBeforeItAndNoReply) {
  SimLinker sim(Parse("stop-at-packet-byte:10"));
  Install(sim);
  LinkSetCommand(0, 4, 0);
  const auto packet = Bytes(&g_commandPacket, kCommandPacketSize);

  EXPECT_EQ(LinkExchange(), 0);
  EXPECT_EQ(sim.Record().bytesTaken, 10u);
  EXPECT_EQ(sim.PendingFrame().bytes,
            std::vector<std::uint8_t>(packet.begin(), packet.begin() + 10));
  EXPECT_EQ(sim.Read(0x378), packet[10]);  // the refused byte is still on the data lines
  EXPECT_EQ(sim.Record().replies, 0u);

  // A reset pulse drops the cut packet (kept in the record) and the linker takes the next.
  EXPECT_EQ(LinkReset(), 1);
  EXPECT_EQ(LinkExchange(), 1);
  const SimRecord& r = sim.Record();
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_FALSE(r.frames[0].complete);
  EXPECT_EQ(r.frames[0].bytes.size(), 10u);
  EXPECT_EQ(r.frames[1].bytes, packet);
}

TEST_F(SimLink, StopAfterPacketPullsTheCableOnceItsReplyIsRead) {
  SimLinker sim(Parse("stop-after-packet:3"));
  Install(sim);
  ASSERT_EQ(LinkConnect(), 1);  // packets 1 and 2
  LinkSetCommand(0, 6, 1);
  EXPECT_EQ(LinkExchange(), 1);  // packet 3 and its reply still get through
  EXPECT_TRUE(sim.Floating());
  LinkSetBlockEntry(0, 6, 0x02000000, 1, 0);
  EXPECT_EQ(LinkSendBlock(), 0);
  EXPECT_EQ(LinkReset(), 1);  // floating lines look like the idle pattern
  EXPECT_EQ(LinkExchange(), 0);

  const SimRecord& r = sim.Record();
  EXPECT_EQ(r.packets, 3u);
  EXPECT_EQ(r.replies, 3u);
  EXPECT_EQ(r.commandBlocks, 0u);
  EXPECT_EQ(r.bytesTaken, 3 * kCommandPacketSize);
}

TEST_F(SimLink, StopAfterBlockPullsTheCableOnceThatBlockIsTaken) {
  SimLinker sim(Parse("stop-after-block:2"));
  Install(sim);
  ASSERT_EQ(LinkConnect(), 1);
  LinkSetCommand(0, 6, 3);
  ASSERT_EQ(LinkExchange(), 1);
  LinkSetBlockEntry(0, 6, 0x02000000, 3, 0);
  ASSERT_EQ(LinkSendBlock(), 1);  // the command block does not count
  std::memset(&g_linkBlock, 0x11, sizeof g_linkBlock);
  EXPECT_EQ(LinkSendBlock(), 1);
  EXPECT_FALSE(sim.Floating());
  std::memset(&g_linkBlock, 0x22, sizeof g_linkBlock);
  EXPECT_EQ(LinkSendBlock(), 1);
  EXPECT_TRUE(sim.Floating());
  EXPECT_EQ(LinkSendBlock(), 0);
  EXPECT_EQ(sim.Record().payloadBlocks, 2u);
  EXPECT_EQ(sim.Memory(0x02000400, 1), std::vector<std::uint8_t>{0x22});
}

TEST_F(SimLink, UnpluggedShowsTheIdlePatternButTakesNothing) {
  SimLinker sim(Parse("unplugged"));
  Install(sim);
  EXPECT_EQ(LinkReset(), 1);
  EXPECT_EQ(LinkSendBlock(), 0);
  EXPECT_EQ(sim.Record().bytesTaken, 0u);
  EXPECT_TRUE(sim.Record().frames.empty());
}

TEST_F(SimLink, AnotherBaseAddressSeesNoneOfTheTraffic) {
  SimLinker sim({}, 0x278);
  Install(sim);
  EXPECT_EQ(LinkReset(), 0);  // stray reads float at 0xFF
  EXPECT_EQ(sim.Record().resetPulses, 0u);
  EXPECT_EQ(sim.Counts().stray, 303u);  // two control writes, 300 delay reads, one status read
}

// The upload's traffic: connect, the branch block as a one-block transfer, then the image.
struct UploadCase {
  const char* behaviour;
  bool recordPayload;
  std::size_t imageBytes;
};

void PrintTo(const UploadCase& c, std::ostream* os) {
  *os << c.behaviour << (c.recordPayload ? " recording" : " not recording") << ", " << c.imageBytes
      << " bytes";
}

class SimUpload : public testing::TestWithParam<UploadCase> {};

TEST_P(SimUpload, ImageLandsByteForByteAtWorkRam) {
  const UploadCase& c = GetParam();
  SimOptions options = Parse(c.behaviour);
  options.recordPayload = c.recordPayload;
  SimLinker sim(options);
  test::ScopedPort port(sim);

  const std::uint32_t n = static_cast<std::uint32_t>((c.imageBytes + 1023) / 1024);
  std::vector<std::uint8_t> image(std::size_t{n} * kBlockSize, 0);
  std::mt19937 random(1234);
  for (std::size_t i = 0; i < c.imageBytes; ++i) {
    image[i] = static_cast<std::uint8_t>(random());
  }

  ASSERT_EQ(LinkConnect(), 1);

  LinkSetCommand(0, 6, 1);
  LinkSetBlockEntry(0, 6, 0x02000000, 1, 0);
  ASSERT_EQ(LinkExchange(), 1);
  ASSERT_EQ(LinkSendBlock(), 1);
  const auto firstCommandBlock = Bytes(&g_linkBlock, kBlockSize);
  std::memset(&g_linkBlock, 0, sizeof g_linkBlock);
  LinkSetBlockWord(g_linkBlock, 0, 0xEA4007FE);
  ASSERT_EQ(LinkSendBlock(), 1);
  const auto branchBlock = Bytes(&g_linkBlock, kBlockSize);
  EXPECT_EQ(sim.Memory(0x02000000, kBlockSize), branchBlock);

  LinkSetCommand(0, 6, n);
  LinkSetBlockEntry(0, 6, 0x02000000, n, 0);
  LinkSetCommand(1, 8, 0);
  LinkSetBlockEntry(1, 8, 0x02000000, 0, 0);
  const auto secondPacket = Bytes(&g_commandPacket, kCommandPacketSize);
  ASSERT_EQ(LinkExchange(), 1);
  ASSERT_EQ(LinkSendBlock(), 1);
  const auto secondCommandBlock = Bytes(&g_linkBlock, kBlockSize);
  for (std::uint32_t k = 0; k < n; ++k) {
    std::memcpy(&g_linkBlock, image.data() + std::size_t{k} * kBlockSize, kBlockSize);
    ASSERT_EQ(LinkSendBlock(), 1) << "block " << k;
  }

  EXPECT_EQ(sim.Memory(0x02000000, image.size()), image);
  EXPECT_EQ(sim.MemoryModel().End(), 0x02000000 + std::max<std::size_t>(image.size(), 1024));

  // Record: 2 connect exchanges, then packet, reply, command block, branch block, packet,
  // reply, command block, n payload blocks.
  const SimRecord& r = sim.Record();
  EXPECT_EQ(r.packets, 4u);
  EXPECT_EQ(r.replies, 4u);
  EXPECT_EQ(r.commandBlocks, 2u);
  EXPECT_EQ(r.payloadBlocks, 1u + n);
  EXPECT_EQ(r.resetPulses, 0u);
  EXPECT_EQ(r.payloadBytesDropped, 0u);
  ASSERT_EQ(r.frames.size(), 4u + 2u + 2u + 2u + 1u + n);
  const std::vector<SimFrameKind> head = {
      SimFrameKind::kPacket,       SimFrameKind::kReply,        SimFrameKind::kPacket,
      SimFrameKind::kReply,        SimFrameKind::kPacket,       SimFrameKind::kReply,
      SimFrameKind::kCommandBlock, SimFrameKind::kPayloadBlock, SimFrameKind::kPacket,
      SimFrameKind::kReply,        SimFrameKind::kCommandBlock};
  for (std::size_t i = 0; i < r.frames.size(); ++i) {
    const SimFrameKind expected = i < head.size() ? head[i] : SimFrameKind::kPayloadBlock;
    EXPECT_EQ(r.frames[i].kind, expected) << "frame " << i;
    EXPECT_TRUE(r.frames[i].complete) << "frame " << i;
  }
  EXPECT_EQ(r.frames[6].bytes, firstCommandBlock);
  EXPECT_EQ(r.frames[8].bytes, secondPacket);
  EXPECT_EQ(r.frames[10].bytes, secondCommandBlock);
  EXPECT_EQ(r.frames[7].address, 0x02000000u);
  EXPECT_EQ(r.frames[7].bytes, c.recordPayload ? branchBlock : std::vector<std::uint8_t>{});
  for (std::uint32_t k = 0; k < n; ++k) {
    const SimFrame& f = r.frames[head.size() + k];
    EXPECT_EQ(f.index, k);
    EXPECT_EQ(f.address, 0x02000000u + 1024u * k);
    if (c.recordPayload) {
      EXPECT_EQ(f.bytes, std::vector<std::uint8_t>(image.begin() + 1024 * k,
                                                   image.begin() + 1024 * (k + 1)));
    } else {
      EXPECT_TRUE(f.bytes.empty());
    }
  }

  // Back to packets after the last block.
  LinkSetCommand(0, 4, 0);
  EXPECT_EQ(LinkExchange(), 1);
  EXPECT_EQ(g_linkStatus, 0x03);
}

INSTANTIATE_TEST_SUITE_P(Transfers, SimUpload,
                         testing::Values(UploadCase{"ready", true, 5000},
                                         UploadCase{"ready", false, 5000},
                                         UploadCase{"ready", true, 0},
                                         UploadCase{"slow-ack:3", true, 3072}),
                         [](const testing::TestParamInfo<UploadCase>& p) {
                           std::string name = p.param.behaviour;
                           for (char& ch : name) {
                             if (ch == '-' || ch == ':') {
                               ch = '_';
                             }
                           }
                           return name + (p.param.recordPayload ? "_recorded_" : "_unrecorded_") +
                                  std::to_string(p.param.imageBytes);
                         });

TEST_F(SimLink, PayloadOutsideTheMemoryModelIsCountedNotStored) {
  SimLinker sim;
  Install(sim);
  LinkSetCommand(0, 6, 2);
  LinkSetBlockEntry(0, 6, 0x05FFFE00, 2, 0);  // the first block's top half is past the model
  ASSERT_EQ(LinkExchange(), 1);
  ASSERT_EQ(LinkSendBlock(), 1);
  std::memset(&g_linkBlock, 0xAB, sizeof g_linkBlock);
  ASSERT_EQ(LinkSendBlock(), 1);
  ASSERT_EQ(LinkSendBlock(), 1);
  EXPECT_EQ(sim.Record().payloadBlocks, 2u);
  EXPECT_EQ(sim.Record().payloadBytesDropped, 512u + 1024u);
  EXPECT_EQ(sim.Memory(0x05FFFE00, 512), std::vector<std::uint8_t>(512, 0xAB));
  EXPECT_EQ(sim.Memory(0x02000000, 16), std::vector<std::uint8_t>(16, 0));
}

}  // namespace
}  // namespace marlby::sim
