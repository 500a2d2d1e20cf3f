#include "link/frames.h"

#include <cstring>

CommandPacket g_commandPacket;
DataBlock g_linkBlock;
LinkStatus g_linkStatus;

namespace {

constexpr char kSignature[13] = "I-Linker.100";

std::uint8_t XorBytes(const std::uint8_t* bytes, std::size_t count) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < count; ++i) {
    x = static_cast<std::uint8_t>(x ^ bytes[i]);
  }
  return x;
}

void BeginPacket() {
  std::memset(&g_commandPacket, 0, sizeof g_commandPacket);
  std::memcpy(g_commandPacket.signature, kSignature, sizeof g_commandPacket.signature);
  g_commandPacket.fixed = 0x01;
  g_commandPacket.headerCheck = static_cast<std::uint8_t>(
      kLinkCheck ^ XorBytes(reinterpret_cast<const std::uint8_t*>(&g_commandPacket), 15));
}

}  // namespace

void LinkSetCommand(std::uint8_t slot, std::uint8_t code, std::uint32_t value) {
  if (slot >= kCommandSlots) {
    return;  // the packet has no room for it; refusing leaves every frame intact
  }
  if (slot == 0) {
    BeginPacket();
  }
  const auto low = static_cast<std::uint8_t>(value & 0xFF);
  const auto high = static_cast<std::uint8_t>((value >> 8) & 0xFF);
  CommandSlot& s = g_commandPacket.slots[slot];
  s.code = code;
  s.check = static_cast<std::uint8_t>(code ^ low ^ high ^ kLinkCheck);
  s.value[0] = low;
  s.value[1] = high;
}

void LinkSetBlockWord(DataBlock& block, std::size_t k, std::uint32_t word) {
  std::uint8_t* b = block.bytes + 4 * k;
  b[0] = static_cast<std::uint8_t>(word);
  b[1] = static_cast<std::uint8_t>(word >> 8);
  b[2] = static_cast<std::uint8_t>(word >> 16);
  b[3] = static_cast<std::uint8_t>(word >> 24);
}

void LinkSetBlockEntry(std::uint32_t index, std::uint32_t code, std::uint32_t address,
                       std::uint32_t count, std::uint32_t extra) {
  if (index >= kBlockEntries) {
    return;  // beyond the block's last entry; refusing leaves the block intact
  }
  if (index == 0) {
    std::memset(&g_linkBlock, 0, sizeof g_linkBlock);
    LinkSetBlockWord(g_linkBlock, kBlockMagicOffset / 4, kBlockMagic);
  }
  const std::size_t word = kBlockEntriesOffset / 4 + 4 * static_cast<std::size_t>(index);
  LinkSetBlockWord(g_linkBlock, word + 0, code);
  LinkSetBlockWord(g_linkBlock, word + 1, address);
  LinkSetBlockWord(g_linkBlock, word + 2, count);
  LinkSetBlockWord(g_linkBlock, word + 3, extra);
}

bool LinkReplyAccepted(const LinkReply& reply) {
  return reply.marker == kReplyMarker &&
         (reply.marker ^ reply.second ^ reply.status ^ reply.fourth) == kLinkCheck;
}
