#include "link/operations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/frames.h"
#include "link/port.h"
#include "tests/support/fake_linker.h"
#include "tests/support/recording_port.h"

namespace {

using marlby::test::Access;
using marlby::test::BadCheck;
using marlby::test::FakeLinker;
using marlby::test::NotReady;
using marlby::test::R;
using marlby::test::Ready;
using marlby::test::RecordingPort;
using marlby::test::ReplyBytes;
using marlby::test::ScopedPort;
using marlby::test::W;

constexpr std::uint16_t kData = 0x378;
constexpr std::uint16_t kStatus = 0x379;
constexpr std::uint16_t kControl = 0x37A;

struct ResetCase {
  std::uint8_t status;
  int result;
};

class LinkResetTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(LinkResetTest, PulsesThenJudgesOneStatusRead) {
  RecordingPort port({{GetParam().status, 1}});
  ScopedPort scope(port);
  EXPECT_EQ(LinkReset(), GetParam().result);
  std::vector<Access> expected{W(kControl, 0x00)};
  expected.insert(expected.end(), 200, R(kData, RecordingPort::kDataReadValue));
  expected.push_back(W(kControl, 0x04));
  expected.insert(expected.end(), 100, R(kData, RecordingPort::kDataReadValue));
  expected.push_back(R(kStatus, GetParam().status));
  EXPECT_EQ(port.log(), expected);
}

INSTANTIATE_TEST_SUITE_P(IdlePattern, LinkResetTest,
                         ::testing::Values(ResetCase{0x78, 1}, ResetCase{0x79, 1},
                                           ResetCase{0x7F, 1}, ResetCase{0xF8, 0},
                                           ResetCase{0x70, 0}, ResetCase{0x38, 0}),
                         [](const auto& p) { return "Status" + std::to_string(p.param.status); });

// A fake whose every reply is `reply`.
FakeLinker Answering(std::optional<ReplyBytes> reply) {
  return FakeLinker([reply](int, std::uint8_t) { return reply; });
}

TEST(LinkExchangeTest, SendsWholePacketThenReadsReplyAndStoresStatus) {
  FakeLinker fake([](int, std::uint8_t) { return ReplyBytes{0xA5, 0x12, 0x03, 0x11}; });
  ScopedPort scope(fake);
  LinkSetCommand(0, 4, 0);
  EXPECT_EQ(LinkExchange(), 1);
  EXPECT_EQ(g_linkStatus, 0x03);
  const auto* packet = reinterpret_cast<const std::uint8_t*>(&g_commandPacket);
  EXPECT_EQ(fake.received(), std::vector<std::uint8_t>(packet, packet + 80));
  // 1 long wait + 80 bytes of 5 accesses + 1 idle wait + 4 bytes of 10 accesses.
  EXPECT_EQ(fake.log().size(), 1u + 80 * 5 + 1 + 4 * 10);
  EXPECT_EQ(fake.log().back(), W(kControl, 0x04));
  EXPECT_EQ(fake.Count(true, kData), 80u);
}

TEST(LinkExchangeTest, RefusedReplyLeavesStatus) {
  for (auto reply : {BadCheck(), std::optional<ReplyBytes>(ReplyBytes{0x5A, 0xFF, 0x00, 0x00})}) {
    FakeLinker fake = Answering(reply);
    ScopedPort scope(fake);
    g_linkStatus = 0x42;
    LinkSetCommand(0, 4, 0);
    EXPECT_EQ(LinkExchange(), 0);
    EXPECT_EQ(g_linkStatus, 0x42);
    EXPECT_EQ(fake.log().back(), W(kControl, 0x04));
  }
}

TEST(LinkExchangeTest, BusyBeforePacketSendsNothing) {
  RecordingPort port({{0x80, 1}});
  ScopedPort scope(port);
  LinkSetCommand(0, 4, 0);
  EXPECT_EQ(LinkExchange(), 0);
  EXPECT_EQ(port.Count(true, kData), 0u);
  EXPECT_EQ(port.log().size(), 10'000'001u);
  EXPECT_EQ(port.log().back(), W(kControl, 0x04));
}

TEST(LinkExchangeTest, StopsAtTheByteThatIsNotTaken) {
  FakeLinker fake = Answering(Ready());
  fake.stopAtByte = 10;
  ScopedPort scope(fake);
  LinkSetCommand(0, 4, 0);
  EXPECT_EQ(LinkExchange(), 0);
  const auto* packet = reinterpret_cast<const std::uint8_t*>(&g_commandPacket);
  EXPECT_EQ(fake.received(), std::vector<std::uint8_t>(packet, packet + 10));
  EXPECT_EQ(fake.Count(true, kData), 11u);  // byte 10 stays on the data lines
  std::vector<Access> dataWrites;
  for (const Access& a : fake.log()) {
    if (a.write && a.address == kData)
      dataWrites.push_back(a);
  }
  EXPECT_EQ(dataWrites.back(), W(kData, packet[10]));
  EXPECT_EQ(fake.log().back(), W(kControl, 0x04));
}

TEST(LinkExchangeTest, NoReplyAfterPacketTimesOutInReplyRead) {
  FakeLinker fake = Answering(std::nullopt);
  ScopedPort scope(fake);
  LinkSetCommand(0, 4, 0);
  EXPECT_EQ(LinkExchange(), 0);
  EXPECT_EQ(fake.received().size(), 80u);
  EXPECT_EQ(fake.log().back(), W(kControl, 0x04));
}

TEST(LinkResyncTest, SecondAttemptSendsSamePacketAgain) {
  FakeLinker fake([](int packet, std::uint8_t) { return packet == 0 ? BadCheck() : Ready(); });
  ScopedPort scope(fake);
  EXPECT_EQ(LinkResync(), 1);
  EXPECT_EQ(fake.resets(), 2);
  ASSERT_EQ(fake.received().size(), 160u);
  EXPECT_TRUE(std::equal(fake.received().begin(), fake.received().begin() + 80,
                         fake.received().begin() + 80));
  EXPECT_EQ(fake.codes(), (std::vector<std::uint8_t>{4, 4}));
}

TEST(LinkResyncTest, FailedResetLeavesPacketAlone) {
  FakeLinker fake = Answering(Ready());
  fake.resetStatus = 0xF8;
  ScopedPort scope(fake);
  LinkSetCommand(0, 6, 1);
  const CommandPacket before = g_commandPacket;
  EXPECT_EQ(LinkResync(), 0);
  EXPECT_EQ(std::memcmp(&before, &g_commandPacket, sizeof before), 0);
  EXPECT_TRUE(fake.received().empty());
}

struct LadderCase {
  const char* name;
  FakeLinker::ReplyFn reply;
  int result;
  std::vector<std::uint8_t> codes;
  int resets;
};

class LinkConnectTest : public ::testing::TestWithParam<LadderCase> {};

TEST_P(LinkConnectTest, RunsTheLadder) {
  const LadderCase& c = GetParam();
  FakeLinker fake(c.reply);
  ScopedPort scope(fake);
  EXPECT_EQ(LinkConnect(), c.result);
  EXPECT_EQ(fake.codes(), c.codes);
  EXPECT_EQ(fake.resets(), c.resets);
  EXPECT_EQ(fake.log().back().address, kControl);
  EXPECT_EQ(fake.log().back().value, 0x04);
  if (c.result == 1) {
    EXPECT_TRUE(LinkStatusReady(g_linkStatus));
  }
}

// Ready for command 4 once `resets` reset pulses have been seen.
FakeLinker::ReplyFn ReadyAfterPackets(int packets) {
  return [packets](int packet, std::uint8_t code) {
    return code == 4 && packet >= packets ? Ready() : NotReady();
  };
}

INSTANTIATE_TEST_SUITE_P(
    Linkers, LinkConnectTest,
    ::testing::Values(
        LadderCase{"ReadyAtOnce", ReadyAfterPackets(0), 1, {5, 4}, 0},
        LadderCase{"ReadyAfterOneReset", ReadyAfterPackets(2), 1, {5, 4, 4, 5, 4}, 1},
        LadderCase{"NeverReady", ReadyAfterPackets(100), 0, {5, 4, 4, 5, 4, 4, 1, 4}, 2},
        LadderCase{"ReadyOnlyAtLastCommand", ReadyAfterPackets(7), 1, {5, 4, 4, 5, 4, 4, 1, 4}, 2},
        LadderCase{
            "NoAcceptedReply", [](int, std::uint8_t) { return BadCheck(); }, 0, {5, 4, 4}, 2},
        // A refused command 5 in the second attempt ends the ladder.
        LadderCase{"SecondCommand5Refused",
                   [](int packet, std::uint8_t code) {
                     return packet == 3 ? BadCheck() : code == 4 ? NotReady() : Ready();
                   },
                   0,
                   {5, 4, 4, 5},
                   1},
        // A refused command 1 ends the ladder without its command 4.
        LadderCase{"Command1Refused",
                   [](int, std::uint8_t code) { return code == 1 ? BadCheck() : NotReady(); },
                   0,
                   {5, 4, 4, 5, 4, 4, 1},
                   2}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LinkConnectTest, FailedResetEndsLadder) {
  FakeLinker fake = Answering(NotReady());
  fake.resetStatus = 0x00;
  ScopedPort scope(fake);
  EXPECT_EQ(LinkConnect(), 0);
  EXPECT_EQ(fake.codes(), (std::vector<std::uint8_t>{5, 4}));
  EXPECT_EQ(fake.resets(), 1);
}

TEST(LinkSendBlockTest, SendsEachWordMostSignificantByteFirst) {
  FakeLinker fake = Answering(Ready());
  fake.takeOnly = true;
  ScopedPort scope(fake);
  for (std::size_t i = 0; i < kBlockSize; ++i)
    g_linkBlock.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(LinkSendBlock(), 1);
  ASSERT_EQ(fake.received().size(), kBlockSize);
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    ASSERT_EQ(fake.received()[i], static_cast<std::uint8_t>((i & ~3u) + 3 - (i & 3))) << i;
  }
  EXPECT_EQ(fake.log().size(), 1u + 1024 * 5);
  EXPECT_EQ(fake.log().front(), R(kStatus, 0x78));
}

TEST(LinkSendBlockTest, CommandBlockOnTheWire) {
  FakeLinker fake = Answering(Ready());
  fake.takeOnly = true;
  ScopedPort scope(fake);
  LinkSetBlockEntry(0, 6, 0x02000000, 1, 0);
  EXPECT_EQ(LinkSendBlock(), 1);
  std::vector<std::uint8_t> expected(1024, 0);
  const std::uint8_t head[] = {0xA4, 0x6E, 0x5B, 0x91, 0, 0, 0, 6, 2, 0, 0, 0, 0, 0, 0, 1};
  std::copy(std::begin(head), std::end(head), expected.begin() + 12);
  EXPECT_EQ(fake.received(), expected);
}

TEST(LinkSendBlockTest, BusyBeforeBlockWritesNothing) {
  RecordingPort port({{0x80, 1}});
  ScopedPort scope(port);
  EXPECT_EQ(LinkSendBlock(), 0);
  EXPECT_EQ(port.log().size(), 5'000'000u);
  EXPECT_EQ(port.Count(false, kStatus), 5'000'000u);
}

TEST(LinkSendBlockTest, ByteNotTakenEndsBlock) {
  FakeLinker fake = Answering(Ready());
  fake.takeOnly = true;
  fake.stopAtByte = 700;
  ScopedPort scope(fake);
  EXPECT_EQ(LinkSendBlock(), 0);
  EXPECT_EQ(fake.received().size(), 700u);
  EXPECT_EQ(fake.Count(true, kData), 701u);
  EXPECT_EQ(fake.log().back(), W(kControl, 0x04));
}

}  // namespace
