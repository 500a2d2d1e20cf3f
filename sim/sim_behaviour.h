// The named ways the simulated linker can behave, and their names for the command line
// (`--sim=NAME` or `--sim=NAME:NUMBER`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace marlby::sim {

enum class SimBehaviour {
  kReady,             // answers everything, ready at once
  kReadyAfterReset,   // command 4 reports not ready until `parameter` reset pulses were seen
  kNeverReady,        // accepts every command, always reports not ready
  kNoAcceptedReply,   // every reply carries a wrong marker (0x5A); its XOR is still 0xA5
  kStopAtPacketByte,  // byte `parameter` of the first packet is never acknowledged
  kStopAfterPacket,   // after packet `parameter` (1-based) and its reply, the cable is gone
  kStopAfterBlock,    // after payload block `parameter` (1-based, over all transfers), likewise
  kBadCheck,          // replies to command 4 carry a wrong fourth byte; other replies are right
  kUnplugged,         // no cable: every status line floats high from the start
  kSlowAck,           // every change of status bit 7 shows only on the `parameter`-th status read
};

struct SimOptions {
  SimBehaviour behaviour = SimBehaviour::kReady;
  // The behaviour's number; behaviours without one ignore it. ParseSimBehaviour fills in the
  // default when the name carries none.
  std::uint32_t parameter = 0;
  // Keep the bytes of every payload block in the record. Off, payload blocks are still listed
  // (with their address) and still land in the memory model, but their bytes are not kept
  // twice, which matters for images of tens of MiB.
  bool recordPayload = true;
};

struct SimBehaviourInfo {
  SimBehaviour behaviour;
  std::string_view name;         // as parsed, e.g. "slow-ack"
  std::string_view usage;        // e.g. "slow-ack[:K]"
  std::string_view description;  // one line for --help
  bool takesNumber;
  bool numberRequired;
  std::uint32_t defaultNumber;
  std::uint32_t minNumber;
  std::uint32_t maxNumber;
};

// Every behaviour, ready first, in the order --help lists them.
std::span<const SimBehaviourInfo> SimBehaviours();

const SimBehaviourInfo& SimBehaviourInfoFor(SimBehaviour behaviour);

// Parses "NAME" or "NAME:NUMBER" (decimal). On failure returns nullopt and, when `error` is
// not null, stores one line saying what was wrong. recordPayload is left at its default.
std::optional<SimOptions> ParseSimBehaviour(std::string_view text, std::string* error);

// The text ParseSimBehaviour reads back into the same behaviour and number, e.g. "slow-ack:8".
std::string SimBehaviourText(const SimOptions& options);

}  // namespace marlby::sim
