// What every back end behind the port seam promises, run against each of them: one call is one
// access that reaches the device at once; none is merged, repeated, cached or left out, reads
// whose value is discarded included.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "link/port_access.h"
#include "portio/port_trace.h"
#include "sim/sim_linker.h"
#include "tests/support/recording_port.h"

namespace {

constexpr std::uint16_t kData = 0x378;
constexpr std::uint16_t kStatus = 0x379;
constexpr std::uint16_t kControl = 0x37A;

// Accesses as the device behind the seam saw them.
struct Seen {
  std::uint64_t dataReads = 0;
  std::uint64_t statusReads = 0;
  std::uint64_t dataWrites = 0;
  std::uint64_t controlWrites = 0;
  bool operator==(const Seen&) const = default;
};

class SimBackEnd {
 public:
  PortAccess& port() { return sim_; }
  Seen seen() const {
    const auto& c = sim_.Counts();
    return {c.dataReads, c.statusReads, c.dataWrites, c.controlWrites};
  }

 private:
  marlby::sim::SimLinker sim_;
};

class RecordingBackEnd {
 public:
  PortAccess& port() { return port_; }
  Seen seen() const {
    return {port_.Count(false, kData), port_.Count(false, kStatus), port_.Count(true, kData),
            port_.Count(true, kControl)};
  }

 private:
  marlby::test::RecordingPort port_{{{0x78, 1}}};
};

// The trace is a back end for the link layer too: it must pass every access on.
class TracedSimBackEnd {
 public:
  TracedSimBackEnd()
      : out_(std::tmpfile()), trace_(std::make_unique<marlby::PortTrace>(sim_.port(), out_)) {}
  ~TracedSimBackEnd() {
    trace_.reset();
    std::fclose(out_);
  }
  PortAccess& port() { return *trace_; }
  Seen seen() const { return sim_.seen(); }

 private:
  SimBackEnd sim_;
  std::FILE* out_;
  std::unique_ptr<marlby::PortTrace> trace_;
};

template <typename BackEnd>
class PortConformanceTest : public ::testing::Test {
 protected:
  BackEnd backEnd_;
};

using BackEnds = ::testing::Types<SimBackEnd, RecordingBackEnd, TracedSimBackEnd>;
TYPED_TEST_SUITE(PortConformanceTest, BackEnds);

TYPED_TEST(PortConformanceTest, DiscardedReadsEachReachTheDevice) {
  PortAccess& port = this->backEnd_.port();
  for (int i = 0; i < 1000; ++i)
    static_cast<void>(port.Read(kData));
  EXPECT_EQ(this->backEnd_.seen(), (Seen{1000, 0, 0, 0}));
}

TYPED_TEST(PortConformanceTest, EveryCallIsExactlyOneAccess) {
  PortAccess& port = this->backEnd_.port();
  // Runs of identical calls must not be merged, and alternations must not be dropped.
  for (int i = 0; i < 7; ++i)
    port.Write(kData, 0x5A);
  for (int i = 0; i < 5; ++i)
    port.Write(kControl, 0x04);
  for (int i = 0; i < 3; ++i) {
    static_cast<void>(port.Read(kStatus));
    static_cast<void>(port.Read(kData));
  }
  EXPECT_EQ(this->backEnd_.seen(), (Seen{3, 3, 7, 5}));
}

// Back ends whose device answers a strobe, so that a stale status would show.
template <typename BackEnd>
class AnsweringPortConformanceTest : public PortConformanceTest<BackEnd> {};

using AnsweringBackEnds = ::testing::Types<SimBackEnd, TracedSimBackEnd>;
TYPED_TEST_SUITE(AnsweringPortConformanceTest, AnsweringBackEnds);

TYPED_TEST(AnsweringPortConformanceTest, StatusIsReadAfreshEachTime) {
  PortAccess& port = this->backEnd_.port();
  // A byte handshake: the status seen must follow the control write just made.
  EXPECT_EQ(port.Read(kStatus) & 0x80, 0);
  port.Write(kData, 0x42);
  port.Write(kControl, 0x05);
  EXPECT_EQ(port.Read(kStatus) & 0x80, 0x80);
  port.Write(kControl, 0x04);
  EXPECT_EQ(port.Read(kStatus) & 0x80, 0);
  port.Write(kControl, 0x05);
  EXPECT_EQ(port.Read(kStatus) & 0x80, 0x80);
  port.Write(kControl, 0x04);
  EXPECT_EQ(this->backEnd_.seen(), (Seen{0, 4, 1, 4}));
}

}  // namespace
