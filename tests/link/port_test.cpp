#include "link/port.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/recording_port.h"

namespace {

using marlby::test::Access;
using marlby::test::R;
using marlby::test::RecordingPort;
using marlby::test::ScopedPort;
using marlby::test::StatusRun;
using marlby::test::W;

constexpr std::uint16_t kData = 0x378;
constexpr std::uint16_t kStatus = 0x379;
constexpr std::uint16_t kControl = 0x37A;
constexpr std::uint8_t kIdle = 0x78;  // bit 7 = 0
constexpr std::uint8_t kAck = 0xF8;   // bit 7 = 1
constexpr std::uint8_t kData_ = RecordingPort::kDataReadValue;

TEST(LptDelayTest, MakesExactlyCountDataReads) {
  for (std::uint32_t count : {0u, 1u, 7u, 1000u}) {
    RecordingPort port;
    ScopedPort scope(port);
    LptDelay(count);
    EXPECT_EQ(port.log(), std::vector<Access>(count, R(kData, kData_))) << count;
  }
}

struct WaitCase {
  const char* name;
  int (*wait)();
  std::uint8_t awaited;
  std::uint8_t other;
  std::uint64_t limit;
  std::uint64_t delay;
  bool writesRestOnTimeout;
};

const WaitCase kWaits[] = {
    {"IdleLong", LptWaitIdleLong, kIdle, kAck, 5'000'000, 1, true},
    {"IdleFast", LptWaitIdleFast, kIdle, kAck, 5'000'000, 0, false},
    {"Idle", LptWaitIdle, kIdle, kAck, 600'000, 2, true},
    {"Ack", LptWaitAck, kAck, kIdle, 600'000, 2, true},
};

class WaitTest : public ::testing::TestWithParam<WaitCase> {};

// Every try is a status read followed, when it fails, by the wait's delay reads.
void ExpectTries(const std::vector<Access>& log, std::uint64_t failedTries, const WaitCase& c) {
  std::size_t i = 0;
  for (std::uint64_t t = 0; t < failedTries; ++t) {
    ASSERT_EQ(log[i++], R(kStatus, c.other)) << "try " << t;
    for (std::uint64_t d = 0; d < c.delay; ++d) {
      ASSERT_EQ(log[i++], R(kData, kData_)) << "try " << t;
    }
  }
}

TEST_P(WaitTest, SucceedsAtFirstReadWithOneStatusRead) {
  const WaitCase& c = GetParam();
  RecordingPort port({{c.awaited, 1}});
  ScopedPort scope(port);
  EXPECT_EQ(c.wait(), 1);
  EXPECT_EQ(port.log(), std::vector<Access>{R(kStatus, c.awaited)});
}

TEST_P(WaitTest, SucceedsAtItsLastTry) {
  const WaitCase& c = GetParam();
  RecordingPort port({{c.other, c.limit - 1}, {c.awaited, 1}});
  ScopedPort scope(port);
  EXPECT_EQ(c.wait(), 1);
  ASSERT_EQ(port.log().size(), c.limit + (c.limit - 1) * c.delay);
  ExpectTries(port.log(), c.limit - 1, c);
  EXPECT_EQ(port.log().back(), R(kStatus, c.awaited));
  EXPECT_EQ(port.Count(true, kControl), 0u);
}

TEST_P(WaitTest, TimesOutAfterLimitTriesWithDelayThenWrite) {
  const WaitCase& c = GetParam();
  RecordingPort port({{c.other, 1}});
  ScopedPort scope(port);
  EXPECT_EQ(c.wait(), 0);
  const std::size_t writes = c.writesRestOnTimeout ? 1 : 0;
  ASSERT_EQ(port.log().size(), c.limit * (1 + c.delay) + writes);
  ExpectTries(port.log(), c.limit, c);
  if (c.writesRestOnTimeout) {
    EXPECT_EQ(port.log().back(), W(kControl, 0x04));
  }
  EXPECT_EQ(port.Count(true, kControl), writes);
  EXPECT_EQ(port.Count(true, kData), 0u);
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitTest, ::testing::ValuesIn(kWaits),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(LptWriteByteTest, AnsweredAtOnceIsFiveAccesses) {
  RecordingPort port({{kIdle, 1}, {kAck, 1}});
  ScopedPort scope(port);
  EXPECT_EQ(LptWriteByte(0xA7), 1);
  EXPECT_EQ(port.log(), (std::vector<Access>{W(kData, 0xA7), R(kStatus, kIdle), W(kControl, 0x05),
                                             R(kStatus, kAck), W(kControl, 0x04)}));
}

TEST(LptWriteByteTest, BusyThroughoutSendsNoStrobe) {
  RecordingPort port({{kAck, 1}});
  ScopedPort scope(port);
  EXPECT_EQ(LptWriteByte(0x3C), 0);
  EXPECT_EQ(port.log().front(), W(kData, 0x3C));
  EXPECT_EQ(port.Count(true, kControl), 1u);
  EXPECT_EQ(port.log().back(), W(kControl, 0x04));
  EXPECT_EQ(port.Count(false, kStatus), 600'000u);
}

TEST(LptWriteByteTest, NeverAcknowledgedReleasesStrobeAfterFullCount) {
  RecordingPort port({{kIdle, 1}});
  ScopedPort scope(port);
  EXPECT_EQ(LptWriteByte(0x3C), 0);
  const auto& log = port.log();
  EXPECT_EQ(log[2], W(kControl, 0x05));
  EXPECT_EQ(port.Count(false, kStatus), 1u + 600'000u);
  EXPECT_EQ(port.Count(false, kData), 1'200'000u);
  EXPECT_EQ(port.Count(true, kControl), 2u);
  EXPECT_EQ(log.back(), W(kControl, 0x04));
}

TEST(LptReadByteTest, AssemblesTwoNibblesHighFirst) {
  RecordingPort port({{0x78, 1}, {0xD0, 2}, {0x78, 1}, {0xAF, 2}});
  ScopedPort scope(port);
  std::uint8_t byte = 0;
  EXPECT_EQ(LptReadByte(&byte), 1);
  EXPECT_EQ(byte, 0xA5);
  EXPECT_EQ(port.log(), (std::vector<Access>{R(kStatus, 0x78), W(kControl, 0x05), R(kStatus, 0xD0),
                                             R(kStatus, 0xD0), W(kControl, 0x04), R(kStatus, 0x78),
                                             W(kControl, 0x05), R(kStatus, 0xAF), R(kStatus, 0xAF),
                                             W(kControl, 0x04)}));
}

// The nibble comes from a status read of its own; bits 0 to 2 and 7 play no part.
TEST(LptReadByteTest, NibbleIgnoresBusyAndReservedBits) {
  struct Case {
    std::uint8_t high, low, byte;
  };
  for (Case c : {Case{0x87, 0xFF, 0x0F}, Case{0x07, 0x78, 0x0F}, Case{0xFF, 0x87, 0xF0},
                 Case{0x78, 0x07, 0xF0}}) {
    // Each ack read has bit 7 set; the nibble read that follows carries the value.
    RecordingPort port({{0x00, 1}, {0x80, 1}, {c.high, 1}, {0x00, 1}, {0x80, 1}, {c.low, 1}});
    ScopedPort scope(port);
    std::uint8_t byte = 0x11;
    EXPECT_EQ(LptReadByte(&byte), 1);
    EXPECT_EQ(byte, c.byte) << int(c.high) << " " << int(c.low);
  }
}

TEST(LptReadByteTest, FailureInFirstNibbleLeavesVariable) {
  RecordingPort port({{kAck, 1}});
  ScopedPort scope(port);
  std::uint8_t byte = 0x5C;
  EXPECT_EQ(LptReadByte(&byte), 0);
  EXPECT_EQ(byte, 0x5C);
  EXPECT_EQ(port.LastControl(), 0x04);
}

TEST(LptReadByteTest, FailureInSecondNibbleLeavesHighNibble) {
  RecordingPort port({{0x00, 1}, {0x80, 1}, {0xD0, 1}, {kAck, 1}});
  ScopedPort scope(port);
  std::uint8_t byte = 0x5C;
  EXPECT_EQ(LptReadByte(&byte), 0);
  EXPECT_EQ(byte, 0xA0);
  EXPECT_EQ(port.LastControl(), 0x04);
  EXPECT_EQ(port.Count(true, kData), 0u);
}

}  // namespace
