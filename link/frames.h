// The frames exchanged with the linker: command packets, replies and 1,024-byte blocks,
// the three process-wide buffers that hold them, and the two builders.
#pragma once

#include <cstddef>
#include <cstdint>

struct CommandSlot {
  std::uint8_t code;
  std::uint8_t check;     // code ^ value low ^ value high ^ 0xA5
  std::uint8_t value[2];  // low byte first
};

struct CommandPacket {
  std::uint8_t signature[13];  // "I-Linker.100" and a zero byte
  std::uint8_t reserved;       // 0x00
  std::uint8_t fixed;          // 0x01
  std::uint8_t headerCheck;    // 0xA5 ^ bytes 0..14
  CommandSlot slots[16];
};

// In order of arrival.
struct LinkReply {
  std::uint8_t marker;  // 0xA5
  std::uint8_t second;
  std::uint8_t status;
  std::uint8_t fourth;
};

using LinkStatus = std::uint8_t;

// One 1,024-byte block: a command block or a payload block. Its 256 words are held least
// significant byte first and go on the wire most significant byte first.
struct DataBlock {
  std::uint8_t bytes[1024];
};

// One entry of a command block, as four words.
struct BlockEntry {
  std::uint32_t code;
  std::uint32_t address;
  std::uint32_t count;
  std::uint32_t extra;
};

static_assert(sizeof(CommandSlot) == 4);
static_assert(sizeof(CommandPacket) == 80);
static_assert(sizeof(LinkReply) == 4);
static_assert(sizeof(DataBlock) == 1024);
static_assert(sizeof(BlockEntry) == 16);

inline constexpr std::size_t kCommandPacketSize = sizeof(CommandPacket);
inline constexpr std::size_t kBlockSize = sizeof(DataBlock);
inline constexpr std::size_t kCommandSlots = 16;
inline constexpr std::size_t kBlockEntries = 63;
inline constexpr std::uint8_t kLinkCheck = 0xA5;
inline constexpr std::uint8_t kReplyMarker = 0xA5;
inline constexpr std::uint32_t kBlockMagic = 0xA46E5B91;
inline constexpr std::size_t kBlockMagicOffset = 12;
inline constexpr std::size_t kBlockEntriesOffset = 16;

extern CommandPacket g_commandPacket;
extern DataBlock g_linkBlock;
extern LinkStatus g_linkStatus;

// Builds slot `slot` of g_commandPacket; slot 0 begins a new packet. `value` is cut to its
// low 16 bits. A slot above 15 changes nothing.
void LinkSetCommand(std::uint8_t slot, std::uint8_t code, std::uint32_t value);

// Builds entry `index` of the command block in g_linkBlock; index 0 begins a new block.
// An index above 62 changes nothing.
void LinkSetBlockEntry(std::uint32_t index, std::uint32_t code, std::uint32_t address,
                       std::uint32_t count, std::uint32_t extra);

// Accepted when the marker is 0xA5 and the four bytes XOR to 0xA5.
bool LinkReplyAccepted(const LinkReply& reply);

// Ready when status bits 0 and 1 are both set.
inline bool LinkStatusReady(LinkStatus status) {
  return (status & 0x03) == 0x03;
}

// Writes word k of a block as the buffer holds it (least significant byte first).
void LinkSetBlockWord(DataBlock& block, std::size_t k, std::uint32_t word);
