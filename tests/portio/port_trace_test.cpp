#include "portio/port_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "link/frames.h"
#include "link/operations.h"
#include "link/port.h"
#include "tests/support/fake_linker.h"
#include "tests/support/recording_port.h"

namespace {

using marlby::PortTrace;
using marlby::test::RecordingPort;

// Collects what the trace writes, through a real FILE stream.
class TraceOutput {
 public:
  TraceOutput() : file_(std::tmpfile()) {}
  ~TraceOutput() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) {
      text.append(chunk, n);
    }
    return text;
  }

 private:
  std::FILE* file_;
};

TEST(PortTraceTest, WritesEachAccessAndPassesValuesThrough) {
  RecordingPort inner({{0x78, 1}, {0xD0, 1}});
  TraceOutput out;
  {
    PortTrace trace(inner, out.file());
    EXPECT_EQ(trace.Read(0x379), 0x78);
    trace.Write(0x37A, 0x05);
    EXPECT_EQ(trace.Read(0x379), 0xD0);
    trace.Write(0x378, 0xA5);
    EXPECT_EQ(trace.Read(0x378), RecordingPort::kDataReadValue);
  }
  EXPECT_EQ(out.Text(), "R 379 78\nW 37A 05\nR 379 D0\nW 378 A5\nR 378 5A\n");
  EXPECT_EQ(inner.log().size(), 5u);  // every access reached the port underneath
}

TEST(PortTraceTest, MergesRunsOfIdenticalAccesses) {
  RecordingPort inner({{0x80, 5}, {0x00, 1}});
  TraceOutput out;
  PortTrace trace(inner, out.file());
  for (int i = 0; i < 6; ++i)
    trace.Read(0x379);
  trace.Write(0x37A, 0x04);
  trace.Write(0x37A, 0x04);
  trace.Write(0x37A, 0x05);
  ASSERT_TRUE(trace.Flush());
  EXPECT_EQ(out.Text(), "R 379 80 *5\nR 379 00\nW 37A 04 *2\nW 37A 05\n");
}

TEST(PortTraceTest, CommentsEndARunAndStandOnTheirOwnLine) {
  RecordingPort inner;
  TraceOutput out;
  PortTrace trace(inner, out.file());
  trace.Write(0x37A, 0x04);
  trace.Write(0x37A, 0x04);
  trace.Comment("connect");
  trace.Write(0x37A, 0x04);
  ASSERT_TRUE(trace.Flush());
  EXPECT_EQ(out.Text(), "W 37A 04 *2\n# connect\nW 37A 04\n");
}

TEST(PortTraceTest, LongTimeOutIsOneLinePerKindOfAccess) {
  // A wait for a linker that stays busy: 5,000,000 status reads alternating with data reads
  // cannot merge, but a fast wait's 5,000,000 status reads are one line.
  RecordingPort inner({{0x80, 1}});
  TraceOutput out;
  PortTrace trace(inner, out.file());
  marlby::test::ScopedPort scope(trace);
  EXPECT_EQ(LptWaitIdleFast(), 0);
  ASSERT_TRUE(trace.Flush());
  EXPECT_EQ(out.Text(), "R 379 80 *5000000\n");
}

TEST(PortTraceTest, ReportsAStreamThatCannotBeWritten) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr)
    GTEST_SKIP() << "/dev/full is not available";
  RecordingPort inner;
  {
    PortTrace trace(inner, full);
    for (int i = 0; i < 100000; ++i)
      trace.Write(0x378, static_cast<std::uint8_t>(i));
    EXPECT_FALSE(trace.Flush());
  }
  std::fclose(full);
}

// Reads a trace back into accesses, expanding runs; comments are skipped.
std::vector<marlby::test::Access> Expand(const std::string& text) {
  std::vector<marlby::test::Access> accesses;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#')
      continue;
    char kind = 0;
    unsigned address = 0, value = 0;
    unsigned long long count = 1;
    const int fields = std::sscanf(line.c_str(), "%c %x %x *%llu", &kind, &address, &value, &count);
    EXPECT_GE(fields, 3) << line;
    for (unsigned long long i = 0; i < count; ++i) {
      accesses.push_back(
          {kind == 'W', static_cast<std::uint8_t>(value), static_cast<std::uint16_t>(address)});
    }
  }
  return accesses;
}

TEST(PortTraceTest, TracesAWholeExchangeThatStillSucceeds) {
  marlby::test::FakeLinker fake([](int, std::uint8_t) { return marlby::test::Ready(); });
  TraceOutput out;
  PortTrace trace(fake, out.file());
  marlby::test::ScopedPort scope(trace);
  trace.Comment("exchange");
  LinkSetCommand(0, 4, 0);
  EXPECT_EQ(LinkExchange(), 1);
  ASSERT_TRUE(trace.Flush());
  const std::string text = out.Text();
  EXPECT_EQ(text.rfind("# exchange\nR 379 78\nW 378 49\nR 379 78\nW 37A 05\nR 379 F8\n", 0), 0u)
      << text.substr(0, 200);
  EXPECT_EQ(Expand(text), fake.log());
}

}  // namespace
