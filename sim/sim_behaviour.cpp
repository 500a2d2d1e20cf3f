#include "sim/sim_behaviour.h"

#include <array>
#include <charconv>
#include <limits>

namespace marlby::sim {

namespace {

constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

constexpr std::array<SimBehaviourInfo, 10> kBehaviours{{
    {SimBehaviour::kReady, "ready", "ready",
     "ready at once: every command accepted, command 4 reports ready", false, false, 0, 0, 0},
    {SimBehaviour::kReadyAfterReset, "ready-after-reset", "ready-after-reset[:K]",
     "command 4 reports not ready until K reset pulses were seen (K defaults to 1)", true, false, 1,
     1, kMax32},
    {SimBehaviour::kNeverReady, "never-ready", "never-ready",
     "accepts every command, but command 4 never reports ready", false, false, 0, 0, 0},
    {SimBehaviour::kNoAcceptedReply, "no-accepted-reply", "no-accepted-reply",
     "every reply has a wrong marker, so none is accepted; the reset idle pattern is right", false,
     false, 0, 0, 0},
    {SimBehaviour::kStopAtPacketByte, "stop-at-packet-byte", "stop-at-packet-byte:N",
     "never acknowledges byte N (0 to 79) of the first packet, nor any byte after it, until a "
     "reset pulse",
     true, true, 0, 0, 79},
    {SimBehaviour::kStopAfterPacket, "stop-after-packet", "stop-after-packet:N",
     "after packet N (from 1) and its reply the cable is pulled: all status lines float high", true,
     true, 1, 1, kMax32},
    {SimBehaviour::kStopAfterBlock, "stop-after-block", "stop-after-block:N",
     "after N payload blocks (from 1; an upload's branch block is the first) the cable is "
     "pulled: all status lines float high",
     true, true, 1, 1, kMax32},
    {SimBehaviour::kBadCheck, "bad-check", "bad-check",
     "every reply to command 4 has a wrong check byte; other replies are right", false, false, 0, 0,
     0},
    {SimBehaviour::kUnplugged, "unplugged", "unplugged",
     "no cable: all status lines float high, the idle pattern shows but no byte is acknowledged",
     false, false, 0, 0, 0},
    {SimBehaviour::kSlowAck, "slow-ack", "slow-ack[:K]",
     "every change of the Busy line shows only on the K-th status read after it (K defaults to "
     "100)",
     true, false, 100, 1, kMax32},
}};

std::string KnownNames() {
  std::string names;
  for (const SimBehaviourInfo& info : kBehaviours) {
    if (!names.empty()) {
      names += ", ";
    }
    names += info.usage;
  }
  return names;
}

std::optional<SimOptions> Fail(std::string* error, std::string message) {
  if (error != nullptr) {
    *error = std::move(message);
  }
  return std::nullopt;
}

}  // namespace

std::span<const SimBehaviourInfo> SimBehaviours() {
  return kBehaviours;
}

const SimBehaviourInfo& SimBehaviourInfoFor(SimBehaviour behaviour) {
  for (const SimBehaviourInfo& info : kBehaviours) {
    if (info.behaviour == behaviour) {
      return info;
    }
  }
  return kBehaviours[0];
}

std::optional<SimOptions> ParseSimBehaviour(std::string_view text, std::string* error) {
  const std::size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  const bool hasNumber = colon != std::string_view::npos;
  const std::string_view number = hasNumber ? text.substr(colon + 1) : std::string_view{};

  const SimBehaviourInfo* found = nullptr;
  for (const SimBehaviourInfo& info : kBehaviours) {
    if (info.name == name) {
      found = &info;
      break;
    }
  }
  const std::string quoted = "\"" + std::string(text) + "\"";
  if (found == nullptr) {
    return Fail(error, "unknown simulator behaviour " + quoted + "; known: " + KnownNames());
  }

  SimOptions options;
  options.behaviour = found->behaviour;
  options.parameter = found->defaultNumber;
  if (!found->takesNumber) {
    if (hasNumber) {
      return Fail(error, "simulator behaviour \"" + std::string(name) +
                             "\" takes no number: use \"" + std::string(found->usage) + "\"");
    }
    return options;
  }
  const std::string range =
      std::to_string(found->minNumber) + " to " + std::to_string(found->maxNumber);
  if (!hasNumber) {
    if (found->numberRequired) {
      return Fail(error, "simulator behaviour \"" + std::string(name) +
                             "\" needs a number: use \"" + std::string(found->usage) +
                             "\" with a number from " + range);
    }
    return options;
  }
  std::uint32_t value = 0;
  const char* begin = number.data();
  const char* end = number.data() + number.size();
  const auto [stop, ec] = std::from_chars(begin, end, value, 10);
  if (number.empty() || ec != std::errc{} || stop != end || value < found->minNumber ||
      value > found->maxNumber) {
    return Fail(error, "bad number \"" + std::string(number) + "\" in " + quoted +
                           ": expected a whole number from " + range);
  }
  options.parameter = value;
  return options;
}

std::string SimBehaviourText(const SimOptions& options) {
  const SimBehaviourInfo& info = SimBehaviourInfoFor(options.behaviour);
  std::string text(info.name);
  if (info.takesNumber) {
    text += ":" + std::to_string(options.parameter);
  }
  return text;
}

}  // namespace marlby::sim
