// The libieee1284 back end against the real libieee1284, over the fake ppdev and port of
// fake_ppdev.h: what reaches the connector, what the link layer reads back, and the errors.
#include "portio/ieee1284_port.h"

#include <gtest/gtest.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/frames.h"
#include "link/operations.h"
#include "link/port.h"
#include "sim/sim_linker.h"
#include "tests/portio/fake_ppdev.h"
#include "tests/support/recording_port.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace marlby {
namespace {

using test::FakeParportSystem;
using test::FakePortSetup;
using test::FakePortState;
using test::PpCall;

constexpr std::uint16_t kBase = Ieee1284Port::kDefaultBase;
constexpr std::uint16_t kData = kBase + kLptData;
constexpr std::uint16_t kStatus = kBase + kLptStatus;
constexpr std::uint16_t kControl = kBase + kLptControl;

// libieee1284 looks at the system only once per process: its first ieee1284_find_ports
// fixes which ways to the ports exist. So every scenario runs in a child of its own, forked
// from a test process that never calls the library, and the child's failures (and leaks)
// fail the test.
void InFreshProcess(const std::function<void()>& scenario) {
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    // Nothing may unwind into the test runner here: it would go on to the next test.
    try {
      scenario();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected exception: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "unexpected exception";
    }
    bool failed = ::testing::Test::HasFailure();
#if defined(__SANITIZE_ADDRESS__)
    failed = __lsan_do_recoverable_leak_check() != 0 || failed;
#endif
    std::fflush(nullptr);
    _exit(failed ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child) << std::strerror(errno);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the scenario failed in its own process, as reported above";
}

// Sets the status lines and sees the data and control lines.
class LineProbe : public test::FakePeripheral {
 public:
  std::uint8_t status = 0xFF;
  std::uint8_t control = 0xFF;     // 0xFF until the first control write
  std::vector<std::uint8_t> data;  // every value driven onto the data lines

  std::uint8_t StatusLines() override { return status; }
  void DataLines(std::uint8_t levels) override { data.push_back(levels); }
  void ControlLines(std::uint8_t levels) override { control = levels; }
};

class Ieee1284PortTest : public ::testing::Test {
 protected:
  // parport0 starts with its data lines turned around, as a previous user may leave them.
  Ieee1284PortTest() : system_({{.number = 0, .reversed = true}, {.number = 1}}) {
    system_.Port(0).peripheral = &probe_;
  }

  FakePortState& port0() { return system_.Port(0); }

  FakeParportSystem system_;
  LineProbe probe_;
};

TEST_F(Ieee1284PortTest, ClaimsTheFirstPortExclusivelyForItsWholeLife) {
  InFreshProcess([&] {
    {
      const auto port = Ieee1284Port::Open();
      EXPECT_EQ(port->name(), "parport0");
      EXPECT_EQ(port->device(), "/dev/parport0");
      EXPECT_TRUE(port0().claimed);
      EXPECT_TRUE(port0().claimedExclusively);
      EXPECT_TRUE(port0().forward);
      EXPECT_EQ(port0().openHandles, 1);
      EXPECT_EQ(system_.Port(1).openHandles, 0);

      const int claims = port0().claims;
      port->Write(kControl, kControlStrobe);
      port->Read(kStatus);
      port->Read(kData);
      EXPECT_TRUE(port0().claimed);
      EXPECT_EQ(port0().claims, claims);
    }
    EXPECT_FALSE(port0().claimed);
    EXPECT_EQ(port0().openHandles, 0);
    EXPECT_TRUE(port0().strayCalls.empty());
  });
}

TEST_F(Ieee1284PortTest, OpensThePortItIsToldTo) {
  InFreshProcess([&] {
    const auto port = Ieee1284Port::Open("parport1");
    EXPECT_EQ(port->name(), "parport1");
    EXPECT_EQ(port->device(), "/dev/parport1");
    EXPECT_TRUE(system_.Port(1).claimed);
    EXPECT_FALSE(port0().claimed);
    EXPECT_EQ(port0().openHandles, 0);
  });
}

TEST_F(Ieee1284PortTest, StatusReadsAsThePcRegister) {
  InFreshProcess([&] {
    struct Case {
      std::uint8_t lines;
      std::uint8_t reg;
      const char* what;
    };
    const Case cases[] = {
        {0x00, 0x80, "every line low: Busy low reads 1"},
        {test::kLineBusy, 0x00, "Busy high reads 0"},
        {test::kLineNAck, 0xC0, "nAck reads as it is"},
        {test::kLinePError, 0xA0, "PError reads as it is"},
        {test::kLineSelect, 0x90, "Select reads as it is"},
        {test::kLineNFault, 0x88, "nFault reads as it is"},
        {0xF8, 0x78, "every line high"},
        {0x7F, 0xFF, "every line high but Busy, and the bits without a line"},
        {0x05, 0x85, "bits without a line read as the port gives them"},
    };
    const auto port = Ieee1284Port::Open();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      probe_.status = c.lines;
      EXPECT_EQ(port->Read(kStatus), c.reg);
    }
  });
}

TEST_F(Ieee1284PortTest, ControlWritesDriveTheLinesAsThePcRegister) {
  InFreshProcess([&] {
    constexpr std::uint8_t kAllHigh =
        test::kLineNStrobe | test::kLineNAutoFd | test::kLineNInit | test::kLineNSelectIn;
    struct Case {
      std::uint8_t reg;
      std::uint8_t lines;
      std::uint8_t driverSees;  // what PPWCONTROL carries: the PC register, bits 0..3
      const char* what;
    };
    const Case cases[] = {
        {kControlRest, kAllHigh, 0x04, "rest: every line released high"},
        {kControlStrobe, kAllHigh & ~test::kLineNStrobe, 0x05, "strobe: nStrobe low"},
        {kControlReset, kAllHigh & ~test::kLineNInit, 0x00, "reset pulse: nInit low"},
        {0xE4, kAllHigh, 0x04, "bits 4..7 never reach the port"},
    };
    const auto port = Ieee1284Port::Open();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      port0().registerCalls.clear();
      port->Write(kControl, c.reg);
      EXPECT_EQ(probe_.control, c.lines);
      EXPECT_EQ(port0().registerCalls, (std::vector<PpCall>{{PPWCONTROL, c.driverSees}}));
      EXPECT_TRUE(port0().forward);
    }
  });
}

TEST_F(Ieee1284PortTest, DataGoesOutOnTheLinesAndReadsBack) {
  InFreshProcess([&] {
    const auto port = Ieee1284Port::Open();
    probe_.data.clear();  // turning the lines forward at open drove them once already
    const std::vector<std::uint8_t> values = {0x00, 0xA5, 0x5A, 0xFF};
    for (const std::uint8_t value : values) {
      port->Write(kData, value);
      EXPECT_EQ(port->Read(kData), value);
    }
    EXPECT_EQ(probe_.data, values);
  });
}

// Data reads are the link layer's clock: none may be cached or merged.
TEST_F(Ieee1284PortTest, EveryAccessIsOneDriverCallInProgramOrder) {
  InFreshProcess([&] {
    const auto port = Ieee1284Port::Open();
    probe_.status = 0x78;
    port0().registerCalls.clear();

    port->Write(kData, 0xA5);
    port->Read(kStatus);
    port->Write(kControl, kControlStrobe);
    port->Read(kData);
    port->Read(kData);
    port->Read(kData);
    port->Read(kStatus);
    port->Write(kControl, kControlRest);

    const std::vector<PpCall> expected = {
        {PPWDATA, 0xA5}, {PPRSTATUS, 0xF8}, {PPWCONTROL, 0x05}, {PPRDATA, 0xA5},
        {PPRDATA, 0xA5}, {PPRDATA, 0xA5},   {PPRSTATUS, 0xF8},  {PPWCONTROL, 0x04},
    };
    EXPECT_EQ(port0().registerCalls, expected);
  });
}

TEST_F(Ieee1284PortTest, MapsTheThreeRegistersAtItsBase) {
  InFreshProcess([&] {
    const auto port = Ieee1284Port::Open("", 0x278);
    EXPECT_EQ(port->base(), 0x278);
    probe_.status = 0x00;
    port->Write(0x27A, kControlStrobe);
    port->Write(0x278, 0x3C);
    EXPECT_EQ(port->Read(0x279), 0x80);
    EXPECT_EQ(port->Read(0x278), 0x3C);
    EXPECT_EQ(probe_.control, test::kLineNAutoFd | test::kLineNInit | test::kLineNSelectIn);

    port0().registerCalls.clear();
    for (const std::uint16_t address : {0x277, 0x27A, 0x27B, 0x378}) {
      SCOPED_TRACE(address);
      EXPECT_THROW(port->Read(address), std::out_of_range);
    }
    for (const std::uint16_t address : {0x277, 0x279, 0x27B, 0x37A}) {
      SCOPED_TRACE(address);
      EXPECT_THROW(port->Write(address, 0x04), std::out_of_range);
    }
    EXPECT_TRUE(port0().registerCalls.empty());
  });
}

TEST_F(Ieee1284PortTest, ARegisterReadTheDriverRefusesThrows) {
  InFreshProcess([&] {
    const auto port = Ieee1284Port::Open();
    port0().readErrno = ENODEV;
    for (const auto& [address, name] : {std::pair{kData, "data"}, std::pair{kStatus, "status"}}) {
      SCOPED_TRACE(name);
      try {
        port->Read(address);
        ADD_FAILURE() << "the read returned";
      } catch (const PortError& e) {
        EXPECT_EQ(e.kind(), PortErrorKind::kIo);
        const std::string message = e.what();
        EXPECT_NE(message.find(std::string(name) + " register"), std::string::npos) << message;
        EXPECT_NE(message.find("/dev/parport0"), std::string::npos) << message;
      }
    }
  });
}

struct OpenErrorCase {
  const char* label;
  std::vector<FakePortSetup> ports;
  const char* request;
  PortErrorKind kind;
  std::vector<std::string> mentions;
};

void PrintTo(const OpenErrorCase& c, std::ostream* out) {
  *out << c.label;
}

class Ieee1284PortOpenErrorTest : public ::testing::TestWithParam<OpenErrorCase> {};

TEST_P(Ieee1284PortOpenErrorTest, SaysWhatFailedAndLeavesNothingOpen) {
  InFreshProcess([&] {
    const OpenErrorCase& c = GetParam();
    FakeParportSystem system(c.ports);
    try {
      Ieee1284Port::Open(c.request);
      ADD_FAILURE() << "the port opened";
    } catch (const PortError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      const std::string message = e.what();
      for (const std::string& mention : c.mentions) {
        EXPECT_NE(message.find(mention), std::string::npos)
            << "no \"" << mention << "\" in " << message;
      }
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    for (const FakePortSetup& setup : c.ports) {
      EXPECT_EQ(system.Port(setup.number).openHandles, 0);
      EXPECT_FALSE(system.Port(setup.number).claimed);
    }
  });
}

const std::vector<std::string> kBusyMentions = {"/dev/parport0", "lp printer module", "CUPS",
                                                "rmmod lp"};
const std::vector<std::string> kLoadPpdev = {"/dev/parport0", "modprobe ppdev"};

INSTANTIATE_TEST_SUITE_P(
    Errors, Ieee1284PortOpenErrorTest,
    ::testing::Values(OpenErrorCase{"NoParportDriver",
                                    {},
                                    "",
                                    PortErrorKind::kNoPort,
                                    {"No parallel port found", "modprobe parport_pc"}},
                      OpenErrorCase{"UnknownName",
                                    {{.number = 0}, {.number = 1}},
                                    "lpt1",
                                    PortErrorKind::kNoSuchPort,
                                    {"\"lpt1\"", "parport0, parport1"}},
                      OpenErrorCase{"NodeNotAccessible",
                                    {{.number = 0, .openErrno = EACCES}},
                                    "",
                                    PortErrorKind::kPermissionDenied,
                                    {"/dev/parport0", "lp group", "run as root"}},
                      OpenErrorCase{"PrinterDriverRegistered",
                                    {{.number = 0, .otherDriver = true}},
                                    "",
                                    PortErrorKind::kBusy,
                                    kBusyMentions},
                      OpenErrorCase{"ClaimBusy",
                                    {{.number = 0, .claimErrno = EBUSY}},
                                    "",
                                    PortErrorKind::kBusy,
                                    kBusyMentions},
                      OpenErrorCase{"ClaimInterrupted",
                                    {{.number = 0, .claimErrno = EINTR}},
                                    "",
                                    PortErrorKind::kInterrupted,
                                    {"parport0"}},
                      OpenErrorCase{"ClaimFailsOtherwise",
                                    {{.number = 0, .claimErrno = EIO}},
                                    "",
                                    PortErrorKind::kIo,
                                    {"/dev/parport0", std::strerror(EIO)}},
                      OpenErrorCase{"NoDeviceNode",
                                    {{.number = 0, .deviceNode = false}},
                                    "",
                                    PortErrorKind::kUnsupported,
                                    kLoadPpdev},
                      OpenErrorCase{"NoPpdevDriver",
                                    {{.number = 0, .openErrno = ENXIO}},
                                    "",
                                    PortErrorKind::kUnsupported,
                                    kLoadPpdev},
                      OpenErrorCase{"NoPcRegisters",
                                    {{.number = 0, .modes = PARPORT_MODE_COMPAT}},
                                    "",
                                    PortErrorKind::kUnsupported,
                                    {"parport0", "PC-style registers"}}),
    [](const ::testing::TestParamInfo<OpenErrorCase>& tested) { return tested.param.label; });

// The simulated linker at the connector. It speaks PC register values, so the lines go back
// into register form the way a PC port's hardware defines them.
class LinkerAtConnector : public test::FakePeripheral {
 public:
  explicit LinkerAtConnector(sim::SimLinker& linker) : linker_(linker) {}

  std::uint8_t StatusLines() override {
    return static_cast<std::uint8_t>(linker_.Read(kStatus) ^ test::kLineBusy);
  }
  void DataLines(std::uint8_t levels) override { linker_.Write(kData, levels); }
  void ControlLines(std::uint8_t levels) override {
    constexpr std::uint8_t kInverted =
        test::kLineNStrobe | test::kLineNAutoFd | test::kLineNSelectIn;
    linker_.Write(kControl, static_cast<std::uint8_t>(levels ^ kInverted));
  }
  void DataRead() override { linker_.Read(kData); }

 private:
  sim::SimLinker& linker_;
};

TEST_F(Ieee1284PortTest, ConnectsAndSendsAPayloadBlockToTheSimulatedLinker) {
  InFreshProcess([&] {
    sim::SimLinker linker;
    LinkerAtConnector far(linker);
    port0().peripheral = &far;
    const auto port = Ieee1284Port::Open();
    test::ScopedPort installed(*port);
    port0().registerCalls.clear();
    linker.ClearRecord();

    ASSERT_EQ(LinkConnect(), 1);
    constexpr std::uint32_t kLoadAddress = 0x02000000;
    LinkSetCommand(0, 6, 1);
    LinkSetBlockEntry(0, 6, kLoadAddress, 1, 0);
    ASSERT_EQ(LinkExchange(), 1);
    ASSERT_EQ(LinkSendBlock(), 1);
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      g_linkBlock.bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    ASSERT_EQ(LinkSendBlock(), 1);

    EXPECT_EQ(linker.Record().commandBlocks, 1u);
    EXPECT_EQ(linker.Record().payloadBlocks, 1u);
    EXPECT_EQ(linker.Memory(kLoadAddress, kBlockSize),
              std::vector<std::uint8_t>(g_linkBlock.bytes, g_linkBlock.bytes + kBlockSize));

    // Every access of the link layer reached the linker as one driver call.
    const auto& calls = port0().registerCalls;
    const auto count = [&calls](unsigned long request) {
      return static_cast<std::uint64_t>(
          std::count_if(calls.begin(), calls.end(),
                        [request](const PpCall& call) { return call.request == request; }));
    };
    EXPECT_EQ(linker.Counts().statusReads, count(PPRSTATUS));
    EXPECT_EQ(linker.Counts().dataReads, count(PPRDATA));
    EXPECT_EQ(linker.Counts().controlWrites, count(PPWCONTROL));
    EXPECT_EQ(linker.Counts().dataWrites, count(PPWDATA));
    EXPECT_TRUE(port0().strayCalls.empty());
  });
}

}  // namespace
}  // namespace marlby
