#include "link/frames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/recording_port.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kHeader = {0x49, 0x2D, 0x4C, 0x69, 0x6E, 0x6B, 0x65, 0x72,
                       0x2E, 0x31, 0x30, 0x30, 0x00, 0x00, 0x01, 0xE8};

Bytes PacketBytes(std::size_t from, std::size_t count) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&g_commandPacket);
  return Bytes(p + from, p + from + count);
}

Bytes BlockBytes(std::size_t from, std::size_t count) {
  return Bytes(g_linkBlock.bytes + from, g_linkBlock.bytes + from + count);
}

std::uint8_t Xor(const Bytes& bytes) {
  std::uint8_t x = 0;
  for (auto b : bytes)
    x = static_cast<std::uint8_t>(x ^ b);
  return x;
}

class FramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&g_commandPacket, 0xCC, sizeof g_commandPacket);
    std::memset(&g_linkBlock, 0xCC, sizeof g_linkBlock);
  }
};

struct SlotCase {
  std::uint8_t code;
  std::uint32_t value;
  Bytes slot;
};

class SlotBytesTest : public FramesTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(SlotBytesTest, SlotZeroBeginsPacketWithHeaderAndSlot) {
  const SlotCase& c = GetParam();
  LinkSetCommand(0, c.code, c.value);
  EXPECT_EQ(PacketBytes(0, 16), kHeader);
  EXPECT_EQ(PacketBytes(16, 4), c.slot);
  EXPECT_EQ(PacketBytes(20, 60), Bytes(60, 0));
  EXPECT_EQ(Xor(PacketBytes(16, 4)), 0xA5);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SlotBytesTest,
    ::testing::Values(
        SlotCase{1, 0, {0x01, 0xA4, 0x00, 0x00}}, SlotCase{4, 0, {0x04, 0xA1, 0x00, 0x00}},
        SlotCase{5, 0, {0x05, 0xA0, 0x00, 0x00}}, SlotCase{6, 1, {0x06, 0xA2, 0x01, 0x00}},
        SlotCase{6, 2, {0x06, 0xA1, 0x02, 0x00}}, SlotCase{6, 64, {0x06, 0xE3, 0x40, 0x00}},
        SlotCase{6, 256, {0x06, 0xA2, 0x00, 0x01}}, SlotCase{6, 65535, {0x06, 0xA3, 0xFF, 0xFF}},
        // Wider values are cut to 16 bits and the check follows the cut value.
        SlotCase{6, 65536, {0x06, 0xA3, 0x00, 0x00}},
        SlotCase{6, 0x12345678, {0x06, 0x8D, 0x78, 0x56}},
        SlotCase{8, 0, {0x08, 0xAD, 0x00, 0x00}}),
    [](const auto& p) {
      return "Code" + std::to_string(p.param.code) + "Value" + std::to_string(p.param.value);
    });

TEST_F(FramesTest, HeaderChecksToA5) {
  LinkSetCommand(0, 4, 0);
  EXPECT_EQ(Xor(PacketBytes(0, 16)), 0xA5);
}

TEST_F(FramesTest, FurtherSlotsChangeOnlyTheirOwnBytesAndSlotZeroEmptiesThem) {
  LinkSetCommand(0, 6, 1);
  const Bytes before = PacketBytes(0, 80);
  LinkSetCommand(1, 8, 0);
  Bytes expected = before;
  const Bytes slot1 = {0x08, 0xAD, 0x00, 0x00};
  std::copy(slot1.begin(), slot1.end(), expected.begin() + 20);
  EXPECT_EQ(PacketBytes(0, 80), expected);

  LinkSetCommand(0, 5, 0);
  EXPECT_EQ(PacketBytes(20, 4), Bytes(4, 0));
  EXPECT_EQ(Xor(PacketBytes(20, 4)), 0);  // an empty slot checks to 0, not 0xA5
}

TEST_F(FramesTest, SlotBeyondPacketChangesNothing) {
  LinkSetCommand(0, 6, 1);
  const Bytes before = PacketBytes(0, 80);
  for (unsigned slot : {16u, 17u, 255u}) {
    LinkSetCommand(static_cast<std::uint8_t>(slot), 8, 0xFFFF);
    EXPECT_EQ(PacketBytes(0, 80), before) << "slot " << slot;
  }
  LinkSetCommand(15, 8, 0);  // the last slot is still writable
  EXPECT_EQ(PacketBytes(76, 4), (Bytes{0x08, 0xAD, 0x00, 0x00}));
}

TEST_F(FramesTest, EntryZeroBeginsCommandBlock) {
  LinkSetBlockEntry(0, 6, 0x02000000, 1, 0);
  EXPECT_EQ(BlockBytes(0, 12), Bytes(12, 0));
  EXPECT_EQ(BlockBytes(12, 4), (Bytes{0x91, 0x5B, 0x6E, 0xA4}));
  EXPECT_EQ(BlockBytes(16, 16), (Bytes{0x06, 0, 0, 0, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(BlockBytes(32, 992), Bytes(992, 0));
}

TEST_F(FramesTest, FurtherEntriesChangeOnlyTheirOwnBytes) {
  LinkSetBlockEntry(0, 6, 0x02000000, 2, 0);
  const Bytes before = BlockBytes(0, 1024);
  LinkSetBlockEntry(1, 8, 0x02000000, 0, 0);
  Bytes expected = before;
  const Bytes entry1 = {0x08, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
  std::copy(entry1.begin(), entry1.end(), expected.begin() + 32);
  EXPECT_EQ(BlockBytes(0, 1024), expected);

  LinkSetBlockEntry(62, 0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00);
  EXPECT_EQ(BlockBytes(1008, 16), (Bytes{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xCC, 0xBB,
                                         0xAA, 0x99, 0x00, 0xFF, 0xEE, 0xDD}));
}

TEST_F(FramesTest, EntryBeyondBlockChangesNothing) {
  LinkSetBlockEntry(0, 6, 0x02000000, 1, 0);
  const Bytes before = BlockBytes(0, 1024);
  for (std::uint32_t index : {63u, 64u, 0xFFFFFFFFu}) {
    LinkSetBlockEntry(index, 8, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_EQ(BlockBytes(0, 1024), before) << "index " << index;
  }
}

TEST_F(FramesTest, EntryZeroAfterPayloadLeavesNoPayloadByte) {
  std::memset(&g_linkBlock, 0x77, sizeof g_linkBlock);
  LinkSetBlockEntry(0, 6, 0x02000000, 1, 0);
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    ASSERT_NE(g_linkBlock.bytes[i], 0x77) << "payload byte left at " << i;
  }
}

struct ReplyCase {
  LinkReply reply;
  bool accepted;
};

class ReplyRuleTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyRuleTest, AcceptsOnlyMarkerAndCheck) {
  EXPECT_EQ(LinkReplyAccepted(GetParam().reply), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyRuleTest,
                         ::testing::Values(ReplyCase{{0xA5, 0x00, 0x03, 0x03}, true},
                                           ReplyCase{{0xA5, 0x00, 0x01, 0x01}, true},
                                           ReplyCase{{0xA5, 0x12, 0x03, 0x11}, true},
                                           ReplyCase{{0xA5, 0x00, 0x00, 0x00}, true},
                                           ReplyCase{{0xA5, 0x00, 0x03, 0x00}, false},
                                           ReplyCase{{0x5A, 0xFF, 0x00, 0x00}, false}),
                         [](const auto& p) {
                           const LinkReply& r = p.param.reply;
                           char name[16];
                           std::snprintf(name, sizeof name, "%02X%02X%02X%02X", r.marker, r.second,
                                         r.status, r.fourth);
                           return std::string(name);
                         });

}  // namespace
