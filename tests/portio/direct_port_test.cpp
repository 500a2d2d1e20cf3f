#include "portio/direct_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "link/frames.h"
#include "link/operations.h"
#include "link/port.h"
#include "portio/direct_port_io.h"
#include "sim/sim_linker.h"
#include "tests/portio/direct_port_trap.h"
#include "tests/support/recording_port.h"

namespace marlby {
namespace {

using test::PortTrap;
using test::TrappedAccess;

constexpr std::uint8_t kInDx = 0xEC;
constexpr std::uint8_t kOutDx = 0xEE;

// Answers every read with a byte that depends on the port, so a read from the wrong port
// shows in the value.
class PortEcho final : public PortAccess {
 public:
  static std::uint8_t Answer(std::uint16_t port) {
    return static_cast<std::uint8_t>((port ^ (port >> 8)) ^ 0x5A);
  }
  std::uint8_t Read(std::uint16_t port) override { return Answer(port); }
  void Write(std::uint16_t, std::uint8_t) override {}
};

// The instructions themselves: single-byte DX forms, the port from DX and the byte from AL,
// an input's byte back in AL. The small constant ports are where an immediate form would
// be legal and an "N" constraint would pick it.
TEST(DirectPortInstructionsTest, CarryThePortInDxAndTheByteInAl) {
  PortEcho echo;
  PortTrap trap(echo);
  PortOut(0x37A, 0x05);
  PortOut(0x0080, 0xFF);
  PortOut(0xFFFF, 0x00);
  const std::uint8_t status = PortIn(0x379);
  const std::uint8_t low = PortIn(0x0061);
  const std::uint8_t high = PortIn(0x3011);

  EXPECT_EQ(status, PortEcho::Answer(0x379));
  EXPECT_EQ(low, PortEcho::Answer(0x0061));
  EXPECT_EQ(high, PortEcho::Answer(0x3011));
  const std::vector<TrappedAccess> expected = {
      {kOutDx, 1, 0x37A, 0x05},
      {kOutDx, 1, 0x0080, 0xFF},
      {kOutDx, 1, 0xFFFF, 0x00},
      {kInDx, 1, 0x379, PortEcho::Answer(0x379)},
      {kInDx, 1, 0x0061, PortEcho::Answer(0x0061)},
      {kInDx, 1, 0x3011, PortEcho::Answer(0x3011)},
  };
  EXPECT_EQ(trap.Recorded(), expected);
}

// DirectPort at any base: link address g_lptBase + k reaches port base + k, whatever
// g_lptBase is.
class DirectPortMappingTest : public testing::TestWithParam<std::uint16_t> {
 protected:
  PortEcho echo_;
  PortTrap trap_{echo_};
  DirectPort port_{GetParam(), DirectPort::WithoutPermission{}};
};

TEST_P(DirectPortMappingTest, RegistersReachBasePlusTheirOffset) {
  const std::uint16_t base = GetParam();
  const auto link = static_cast<std::uint16_t>(g_lptBase);
  std::vector<TrappedAccess> expected;
  for (std::uint16_t offset : {kLptData, kLptStatus, kLptControl}) {
    const auto physical = static_cast<std::uint16_t>(base + offset);
    const auto value = static_cast<std::uint8_t>(0xC0 + offset);
    port_.Write(static_cast<std::uint16_t>(link + offset), value);
    EXPECT_EQ(port_.Read(static_cast<std::uint16_t>(link + offset)), PortEcho::Answer(physical))
        << "offset " << offset;
    expected.push_back({kOutDx, 1, physical, value});
    expected.push_back({kInDx, 1, physical, PortEcho::Answer(physical)});
  }
  EXPECT_EQ(trap_.Recorded(), expected);
}

TEST_P(DirectPortMappingTest, AddressesBesideTheRegistersTouchNoPort) {
  const auto link = static_cast<std::uint16_t>(g_lptBase);
  for (std::uint16_t address : {static_cast<std::uint16_t>(link - 1),
                                static_cast<std::uint16_t>(link + 3), std::uint16_t{0}}) {
    EXPECT_THROW(port_.Read(address), std::out_of_range) << address;
    EXPECT_THROW(port_.Write(address, 0x04), std::out_of_range) << address;
  }
  EXPECT_EQ(trap_.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bases, DirectPortMappingTest,
                         testing::Values(std::uint16_t{0x378}, std::uint16_t{0x278},
                                         std::uint16_t{0x3010}, std::uint16_t{0xFFFD}));

// A whole connect and upload of one block through the real instructions, against the
// simulated linker: the link layer's result, the packets as the linker took them and the
// block as it landed in the handheld's memory prove the operands of every access.
TEST(DirectPortLinkTest, ConnectsAndSendsABlockThroughThePortInstructions) {
  sim::SimLinker linker({}, 0x378);
  PortTrap trap(linker);
  DirectPort port(0x378, DirectPort::WithoutPermission{});
  test::ScopedPort installed(port);

  ASSERT_EQ(LinkConnect(), 1);
  EXPECT_EQ(g_linkStatus, sim::SimLinker::kReadyStatus);

  constexpr std::uint32_t kWorkRam = 0x02000000;
  LinkSetCommand(0, 6, 1);
  LinkSetBlockEntry(0, 6, kWorkRam, 1, 0);
  const auto* packet = reinterpret_cast<const std::uint8_t*>(&g_commandPacket);
  const std::vector<std::uint8_t> transferPacket(packet, packet + kCommandPacketSize);
  ASSERT_EQ(LinkExchange(), 1);
  ASSERT_EQ(LinkSendBlock(), 1);
  std::vector<std::uint8_t> payload(kBlockSize);
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    payload[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }
  std::memcpy(g_linkBlock.bytes, payload.data(), kBlockSize);
  ASSERT_EQ(LinkSendBlock(), 1);

  EXPECT_EQ(linker.Memory(kWorkRam, kBlockSize), payload);
  const sim::SimRecord& record = linker.Record();
  EXPECT_EQ(record.packets, 3u);  // commands 5 and 4, then the transfer
  EXPECT_EQ(record.replies, 3u);
  EXPECT_EQ(record.resetPulses, 0u);
  ASSERT_FALSE(record.frames.empty());
  const auto transfer =
      std::find_if(record.frames.rbegin(), record.frames.rend(),
                   [](const sim::SimFrame& f) { return f.kind == sim::SimFrameKind::kPacket; });
  ASSERT_NE(transfer, record.frames.rend());
  EXPECT_EQ(transfer->bytes, transferPacket);
  EXPECT_EQ(linker.Counts().stray, 0u);
}

// Open on this machine: unless the kernel really grants the three ports, the refusal says
// why and what to do, and no port instruction runs.
TEST(DirectPortOpenTest, RefusalNamesCauseAndRemedyWithoutTouchingThePort) {
  struct Case {
    std::uint16_t base;
    const char* range;
  };
  for (const Case& c : {Case{0x378, "0x378-0x37A"}, Case{0x3010, "0x3010-0x3012"}}) {
    SCOPED_TRACE(c.range);
    PortEcho echo;
    PortTrap trap(echo);
    try {
      const std::unique_ptr<DirectPort> granted = DirectPort::Open(c.base);
      GTEST_SKIP() << "this machine grants I/O port permission for " << c.range
                   << ", so there is no refusal to check";
    } catch (const PortError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.range), std::string::npos) << message;
      EXPECT_NE(message.find("--port parport0"), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      switch (e.kind()) {
        case PortErrorKind::kUnsupported:
          EXPECT_NE(message.find(std::generic_category().message(ENOSYS)), std::string::npos)
              << message;
          break;
        case PortErrorKind::kPermissionDenied:
          EXPECT_NE(message.find("run as root"), std::string::npos) << message;
          EXPECT_TRUE(message.find(std::generic_category().message(EPERM)) != std::string::npos ||
                      message.find(std::generic_category().message(EACCES)) != std::string::npos)
              << message;
          break;
        default:
          ADD_FAILURE() << "unexpected kind " << static_cast<int>(e.kind()) << ": " << message;
      }
    }
    EXPECT_EQ(trap.count(), 0u);
  }
}

TEST(DirectPortOpenTest, BaseWhoseRegistersPassTheLastPortIsRefused) {
  for (std::uint16_t base : {std::uint16_t{0xFFFE}, std::uint16_t{0xFFFF}}) {
    try {
      DirectPort::Open(base);
      ADD_FAILURE() << "base " << base << " was accepted";
    } catch (const PortError& e) {
      EXPECT_EQ(e.kind(), PortErrorKind::kNoSuchPort) << e.what();
      EXPECT_NE(std::string(e.what()).find(base == 0xFFFE ? "0xFFFE" : "0xFFFF"), std::string::npos)
          << e.what();
    }
  }
}

// Each refusal maps to its kind and names the cause and the remedy in one line.
TEST(DirectPortPermissionErrorTest, MapsTheRefusalToKindCauseAndRemedy) {
  struct Case {
    int error;
    bool privilegeLevel;
    PortErrorKind kind;
    const char* remedy;
  };
  const Case cases[] = {
      {EPERM, false, PortErrorKind::kPermissionDenied, "run as root"},
      {EACCES, false, PortErrorKind::kPermissionDenied, "run as root"},
      {ENOSYS, false, PortErrorKind::kUnsupported, "CONFIG_X86_IOPL_IOPERM"},
      {ENOMEM, false, PortErrorKind::kIo, "--port parport0"},
      {EINVAL, false, PortErrorKind::kIo, "--port parport0"},
      {EPERM, true, PortErrorKind::kPermissionDenied, "run as root"},
      {ENOSYS, true, PortErrorKind::kUnsupported, "CONFIG_X86_IOPL_IOPERM"},
  };
  for (const Case& c : cases) {
    const PortError e = DirectPortPermissionError(c.error, 0x3010, c.privilegeLevel);
    const std::string message = e.what();
    SCOPED_TRACE(message);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_NE(message.find(std::generic_category().message(c.error)), std::string::npos);
    EXPECT_NE(message.find(c.remedy), std::string::npos);
    EXPECT_NE(message.find("--port parport0"), std::string::npos);
    EXPECT_NE(message.find("0x3010-0x3012"), std::string::npos);
    EXPECT_EQ(message.find("privilege level") != std::string::npos, c.privilegeLevel);
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace marlby
