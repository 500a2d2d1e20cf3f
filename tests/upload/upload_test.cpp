#include "upload/upload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/frames.h"
#include "sim/sim_linker.h"
#include "tests/support/recording_port.h"

namespace {

using marlby::ImageFile;
using marlby::UploadImage;
using marlby::UploadOutcome;
using marlby::UploadResult;
using marlby::UploadStep;
using marlby::sim::SimBehaviour;
using marlby::sim::SimFrame;
using marlby::sim::SimFrameKind;
using marlby::sim::SimLinker;
using marlby::sim::SimOptions;
using Bytes = std::vector<std::uint8_t>;

// An image file held in memory. It can claim a length other than its content's, fail to
// open, or throw where a real file reports an operating-system error; it notes when it was
// opened and closed, measured by the linker's traffic at that moment.
class FakeImageFile final : public ImageFile {
 public:
  FakeImageFile(Bytes content, const SimLinker* sim)
      : content_(std::move(content)), length_(content_.size()), sim_(sim) {}

  bool Open() override {
    opened = true;
    packetsAtOpen = sim_->Record().packets;
    return openSucceeds;
  }
  std::uint64_t Length() override { return length_; }
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    readSizes.push_back(size);
    if (throwOnRead)
      throw std::runtime_error("read error");
    const std::size_t n = std::min(size, content_.size());
    if (n > 0)
      std::memcpy(buffer, content_.data(), n);
    return n;
  }
  void Close() override {
    ++closes;
    packetsAtClose = sim_->Record().packets;
    if (throwOnClose)
      throw std::runtime_error("close error");
  }

  void FakeLength(std::uint64_t length) { length_ = length; }

  bool openSucceeds = true;
  bool throwOnRead = false;
  bool throwOnClose = false;
  bool opened = false;
  int closes = 0;
  std::uint64_t packetsAtOpen = 0;
  std::uint64_t packetsAtClose = 0;
  std::vector<std::size_t> readSizes;

 private:
  Bytes content_;
  std::uint64_t length_;
  const SimLinker* sim_;
};

Bytes RandomImage(std::size_t size) {
  std::mt19937 random(static_cast<unsigned>(size));
  Bytes bytes(size);
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>(random());
  return bytes;
}

Bytes Words(std::initializer_list<std::uint32_t> words) {
  Bytes bytes;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i)
      bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return bytes;
}

// A command block as the buffer holds it: three zero words, the magic, the entries.
Bytes CommandBlock(std::initializer_list<std::uint32_t> entryWords) {
  Bytes block = Words({0, 0, 0, 0xA46E5B91});
  const Bytes entries = Words(entryWords);
  block.insert(block.end(), entries.begin(), entries.end());
  block.resize(1024, 0);
  return block;
}

Bytes Packet(std::initializer_list<Bytes> slots) {
  Bytes packet = {0x49, 0x2D, 0x4C, 0x69, 0x6E, 0x6B, 0x65, 0x72,
                  0x2E, 0x31, 0x30, 0x30, 0x00, 0x00, 0x01, 0xE8};
  for (const Bytes& s : slots)
    packet.insert(packet.end(), s.begin(), s.end());
  packet.resize(80, 0);
  return packet;
}

std::vector<const SimFrame*> FramesOf(const SimLinker& sim, SimFrameKind kind) {
  std::vector<const SimFrame*> frames;
  for (const SimFrame& f : sim.Record().frames) {
    if (f.kind == kind)
      frames.push_back(&f);
  }
  return frames;
}

class UploadTest : public ::testing::Test {
 protected:
  explicit UploadTest(SimOptions options = {}) : sim_(options), scope_(sim_) {}
  SimLinker sim_;
  marlby::test::ScopedPort scope_;
};

struct SizeCase {
  std::size_t length;
  std::uint32_t blocks;
  Bytes secondSlot0;
};

class UploadSizeTest : public UploadTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(UploadSizeTest, SendsEveryFrameInOrderAndTheImageLandsWhole) {
  const SizeCase& c = GetParam();
  const Bytes image = RandomImage(c.length);
  FakeImageFile file(image, &sim_);

  const UploadResult result = UploadImage(file);

  EXPECT_EQ(result.outcome, UploadOutcome::kSent);
  EXPECT_EQ(result.firstFailure, UploadStep::kNone);
  EXPECT_EQ(result.imageBlocks, c.blocks);
  EXPECT_EQ(result.payloadBlocksSent, c.blocks);
  EXPECT_EQ(result.blocksSent, c.blocks + 3);
  EXPECT_EQ(file.readSizes, std::vector<std::size_t>{std::size_t{c.blocks} * 1024});
  EXPECT_EQ(file.packetsAtOpen, 2u);   // after the connect
  EXPECT_EQ(file.packetsAtClose, 2u);  // before the first upload command
  EXPECT_EQ(file.closes, 1);

  const auto packets = FramesOf(sim_, SimFrameKind::kPacket);
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[2]->bytes, Packet({{0x06, 0xA2, 0x01, 0x00}}));
  EXPECT_EQ(packets[3]->bytes, Packet({c.secondSlot0, {0x08, 0xAD, 0x00, 0x00}}));

  const auto commandBlocks = FramesOf(sim_, SimFrameKind::kCommandBlock);
  ASSERT_EQ(commandBlocks.size(), 2u);
  EXPECT_EQ(commandBlocks[0]->bytes, CommandBlock({6, 0x02000000, 1, 0}));
  EXPECT_EQ(commandBlocks[1]->bytes,
            CommandBlock({6, 0x02000000, c.blocks, 0, 8, 0x02000000, 0, 0}));

  const auto payload = FramesOf(sim_, SimFrameKind::kPayloadBlock);
  ASSERT_EQ(payload.size(), c.blocks + 1);
  Bytes branch = Words({0xEA4007FE});
  branch.resize(1024, 0);
  EXPECT_EQ(payload[0]->bytes, branch);

  Bytes padded = image;
  padded.resize(std::size_t{c.blocks} * 1024, 0);
  for (std::uint32_t k = 0; k < c.blocks; ++k) {
    ASSERT_EQ(payload[k + 1]->address, 0x02000000u + 1024 * k);
    ASSERT_TRUE(std::equal(payload[k + 1]->bytes.begin(), payload[k + 1]->bytes.end(),
                           padded.begin() + 1024 * k))
        << "payload block " << k;
  }
  if (c.blocks > 0) {
    EXPECT_EQ(sim_.Memory(0x02000000, padded.size()), padded);
  } else {
    EXPECT_EQ(sim_.Memory(0x02000000, 1024), branch);  // nothing overwrote the branch block
  }
  // Frame order on the wire: packet, reply, command block, branch block, packet, reply,
  // command block, payload.
  std::vector<SimFrameKind> kinds;
  for (const SimFrame& f : sim_.Record().frames)
    kinds.push_back(f.kind);
  std::vector<SimFrameKind> expected(4, SimFrameKind::kPacket);
  expected = {SimFrameKind::kPacket,       SimFrameKind::kReply,        SimFrameKind::kPacket,
              SimFrameKind::kReply,        SimFrameKind::kPacket,       SimFrameKind::kReply,
              SimFrameKind::kCommandBlock, SimFrameKind::kPayloadBlock, SimFrameKind::kPacket,
              SimFrameKind::kReply,        SimFrameKind::kCommandBlock};
  expected.insert(expected.end(), c.blocks, SimFrameKind::kPayloadBlock);
  EXPECT_EQ(kinds, expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UploadSizeTest,
                         ::testing::Values(SizeCase{0, 0, {0x06, 0xA3, 0x00, 0x00}},
                                           SizeCase{1, 1, {0x06, 0xA2, 0x01, 0x00}},
                                           SizeCase{1024, 1, {0x06, 0xA2, 0x01, 0x00}},
                                           SizeCase{1025, 2, {0x06, 0xA1, 0x02, 0x00}},
                                           SizeCase{1500, 2, {0x06, 0xA1, 0x02, 0x00}},
                                           SizeCase{262144, 256, {0x06, 0xA2, 0x00, 0x01}}),
                         [](const auto& p) { return "Bytes" + std::to_string(p.param.length); });

TEST_F(UploadTest, ImageOfMostBlocksGoesWhole) {
  SimLinker sim({SimBehaviour::kReady, 0, /*recordPayload=*/false});
  marlby::test::ScopedPort scope(sim);
  const std::size_t length = 67'107'840;  // 65,535 blocks
  Bytes image(length);
  for (std::size_t i = 0; i < length; i += 4093)
    image[i] = static_cast<std::uint8_t>(i >> 12);
  image.back() = 0xEE;
  FakeImageFile file(image, &sim);
  const UploadResult result = UploadImage(file);
  EXPECT_EQ(result.outcome, UploadOutcome::kSent);
  EXPECT_EQ(result.payloadBlocksSent, 65'535u);
  const auto packets = FramesOf(sim, SimFrameKind::kPacket);
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(Bytes(packets[3]->bytes.begin() + 16, packets[3]->bytes.begin() + 20),
            (Bytes{0x06, 0xA3, 0xFF, 0xFF}));
  EXPECT_TRUE(sim.Memory(0x02000000, length) == image);
}

struct RefusalCase {
  std::uint64_t length;
  marlby::RefusalReason reason;
};

class UploadRefusalTest : public UploadTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UploadRefusalTest, SendsNothingAfterTheConnect) {
  FakeImageFile file(Bytes(16, 0xAB), &sim_);
  file.FakeLength(GetParam().length);
  const UploadResult result = UploadImage(file);
  EXPECT_EQ(result.outcome, UploadOutcome::kRefused);
  EXPECT_EQ(result.refusal, GetParam().reason);
  EXPECT_EQ(result.fileLength, GetParam().length);
  EXPECT_TRUE(file.readSizes.empty());  // measured before anything was read
  EXPECT_EQ(file.closes, 1);
  EXPECT_EQ(sim_.Record().packets, 2u);
  EXPECT_EQ(sim_.Record().commandBlocks + sim_.Record().payloadBlocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, UploadRefusalTest,
    ::testing::Values(RefusalCase{67'107'841, marlby::RefusalReason::kTooManyBlocks},
                      RefusalCase{67'108'864, marlby::RefusalReason::kTooManyBlocks},
                      RefusalCase{4'294'966'272, marlby::RefusalReason::kTooManyBlocks},
                      RefusalCase{4'294'966'273, marlby::RefusalReason::kLengthOverflow},
                      RefusalCase{std::uint64_t{1} << 32, marlby::RefusalReason::kLengthOverflow},
                      RefusalCase{(std::uint64_t{1} << 32) + 1024,
                                  marlby::RefusalReason::kLengthOverflow}),
    [](const auto& p) { return "Bytes" + std::to_string(p.param.length); });

TEST(UploadConnectTest, NoLinkerMeansTheFileIsNeverOpened) {
  SimLinker sim({SimBehaviour::kNeverReady, 0, true});
  marlby::test::ScopedPort scope(sim);
  FakeImageFile file(Bytes(100, 1), &sim);
  const UploadResult result = UploadImage(file);
  EXPECT_EQ(result.outcome, UploadOutcome::kConnectFailed);
  EXPECT_EQ(result.firstFailure, UploadStep::kConnect);
  EXPECT_FALSE(file.opened);
  EXPECT_EQ(sim.Record().packets, 8u);
}

TEST_F(UploadTest, FileThatCannotBeOpenedEndsAfterTheConnect) {
  FakeImageFile file(Bytes(100, 1), &sim_);
  file.openSucceeds = false;
  const UploadResult result = UploadImage(file);
  EXPECT_EQ(result.outcome, UploadOutcome::kFileNotOpened);
  EXPECT_EQ(file.closes, 0);
  EXPECT_EQ(sim_.Record().packets, 2u);
}

TEST_F(UploadTest, FileErrorsPassThroughWithTheFileClosedAndNothingSent) {
  for (bool onRead : {true, false}) {
    FakeImageFile file(Bytes(3000, 7), &sim_);
    file.throwOnRead = onRead;
    file.throwOnClose = !onRead;
    EXPECT_THROW(UploadImage(file), std::runtime_error);
    EXPECT_EQ(file.closes, 1) << (onRead ? "read" : "close");
    EXPECT_EQ(sim_.Record().commandBlocks, 0u);
  }
}

// Forwards to the simulated linker until `blocks` payload blocks have arrived, then floats
// every line as a pulled cable does: no byte is acknowledged any more.
class PulledCable final : public PortAccess {
 public:
  PulledCable(SimLinker& sim, std::uint64_t blocks) : sim_(sim), blocks_(blocks) {}
  std::uint8_t Read(std::uint16_t address) override {
    if (Pulled()) {
      ++accessesAfterPull;
      return 0x7F;
    }
    return sim_.Read(address);
  }
  void Write(std::uint16_t address, std::uint8_t value) override {
    if (Pulled()) {
      ++accessesAfterPull;
      writesAfterPull.push_back(value);
      return;
    }
    sim_.Write(address, value);
  }
  std::uint64_t accessesAfterPull = 0;
  std::vector<std::uint8_t> writesAfterPull;

 private:
  bool Pulled() const { return sim_.Record().payloadBlocks >= blocks_; }
  SimLinker& sim_;
  std::uint64_t blocks_;
};

TEST(UploadCablePulledTest, EndsRightAfterTheFirstBlockThatFails) {
  // Payload blocks as the linker counts them: the branch block is the first.
  for (std::uint64_t arrived : {1u, 3u, 6u}) {
    SimLinker sim;
    PulledCable cable(sim, arrived);
    marlby::test::ScopedPort scope(cable);
    FakeImageFile file(RandomImage(8 * 1024), &sim);
    const UploadResult result = UploadImage(file);
    EXPECT_EQ(result.outcome, UploadOutcome::kTransferFailed);
    const std::uint32_t sentImageBlocks = static_cast<std::uint32_t>(arrived - 1);
    const UploadStep expectedStep =
        arrived == 1 ? UploadStep::kSecondCommandBlock : UploadStep::kPayloadBlock;
    // With one block in, the second command still gets its reply... unless the cable is
    // already gone; the exchange then fails first.
    if (arrived == 1) {
      EXPECT_EQ(result.firstFailure, UploadStep::kSecondCommand);
    } else {
      EXPECT_EQ(result.firstFailure, expectedStep);
      EXPECT_EQ(result.failedPayloadBlock, sentImageBlocks);
    }
    EXPECT_EQ(result.payloadBlocksSent, sentImageBlocks);
    // After the pull: the failing block's wait, one byte on the data lines, its strobe and
    // the acknowledge wait's full count, its release; then nothing.
    std::size_t dataWrites = 0;
    for (std::uint8_t v : cable.writesAfterPull)
      dataWrites += v != 0x05 && v != 0x04;
    if (arrived != 1) {
      EXPECT_EQ(cable.writesAfterPull.size(), 3u) << arrived;
      EXPECT_EQ(cable.writesAfterPull.back(), 0x04);
      EXPECT_EQ(cable.accessesAfterPull, 1u + 1 + 1 + 1 + 600'000 * 3 + 1) << arrived;
    }
  }
}

// Corrupts the check of the reply to one packet on its way to the host.
class GarbledReply final : public PortAccess {
 public:
  GarbledReply(SimLinker& sim, std::uint64_t packet) : sim_(sim), packet_(packet) {}
  std::uint8_t Read(std::uint16_t address) override {
    std::uint8_t value = sim_.Read(address);
    if (address == 0x379 && (value & 0x80) && sim_.Record().packets == packet_ &&
        sim_.Record().replies == packet_ - 1) {
      value ^= 0x08;  // flips a bit of every nibble of this reply
    }
    return value;
  }
  void Write(std::uint16_t address, std::uint8_t value) override { sim_.Write(address, value); }

 private:
  SimLinker& sim_;
  std::uint64_t packet_;
};

TEST(UploadGarbledReplyTest, ARefusedCommandReplyDoesNotEndTheUpload) {
  for (std::uint64_t packet : {3u, 4u}) {
    SimLinker sim;
    GarbledReply line(sim, packet);
    marlby::test::ScopedPort scope(line);
    const Bytes image = RandomImage(3000);
    FakeImageFile file(image, &sim);
    const UploadResult result = UploadImage(file);
    EXPECT_EQ(result.outcome, UploadOutcome::kSent) << packet;
    EXPECT_EQ(result.firstFailure,
              packet == 3 ? UploadStep::kFirstCommand : UploadStep::kSecondCommand);
    Bytes padded = image;
    padded.resize(3072, 0);
    EXPECT_EQ(sim.Memory(0x02000000, padded.size()), padded);
  }
}

}  // namespace
