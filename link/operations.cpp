#include "link/operations.h"

#include "link/frames.h"
#include "link/lpt_registers.h"
#include "link/port.h"

namespace {

constexpr std::uint8_t kIdlePatternMask = 0xF8;
constexpr std::uint8_t kIdlePattern = 0x78;

// Builds command `code` in slot 0 and exchanges it.
int ExchangeCommand(std::uint8_t code) {
  LinkSetCommand(0, code, 0);
  return LinkExchange();
}

// 1 only when command 4's reply was accepted and shows the linker ready.
int ReadyAfterCommand4() {
  return ExchangeCommand(4) && LinkStatusReady(g_linkStatus);
}

}  // namespace

int LinkReset() {
  const LptRegisters r = LptRegisters::Current();
  r.port->Write(r.control, kControlReset);
  r.Delay(200);
  r.port->Write(r.control, kControlRest);
  r.Delay(100);
  return (r.port->Read(r.status) & kIdlePatternMask) == kIdlePattern ? 1 : 0;
}

int LinkExchange() {
  const LptRegisters r = LptRegisters::Current();
  if (!r.WaitIdleLong()) {
    return 0;
  }
  const auto* packet = reinterpret_cast<const std::uint8_t*>(&g_commandPacket);
  for (std::size_t i = 0; i < kCommandPacketSize; ++i) {
    if (!r.WriteByte(packet[i])) {
      return 0;
    }
  }
  if (!r.WaitIdle()) {
    return 0;
  }
  LinkReply reply{};
  std::uint8_t* fields[] = {&reply.marker, &reply.second, &reply.status, &reply.fourth};
  for (std::uint8_t* field : fields) {
    if (!r.ReadByte(field)) {
      return 0;
    }
  }
  if (!LinkReplyAccepted(reply)) {
    return 0;
  }
  g_linkStatus = reply.status;
  return 1;
}

int LinkResync() {
  if (!LinkReset()) {
    return 0;
  }
  LinkSetCommand(0, 4, 0);
  if (LinkExchange()) {
    return 1;
  }
  if (!LinkReset()) {
    return 0;
  }
  return LinkExchange();
}

int LinkSendBlock() {
  const LptRegisters r = LptRegisters::Current();
  if (!r.WaitIdleFast()) {
    return 0;
  }
  for (std::size_t word = 0; word < kBlockSize; word += 4) {
    for (std::size_t byte = 4; byte-- > 0;) {
      if (!r.WriteByte(g_linkBlock.bytes[word + byte])) {
        return 0;
      }
    }
  }
  return 1;
}

int LinkConnect() {
  if (ExchangeCommand(5) && ReadyAfterCommand4()) {
    return 1;
  }
  if (!LinkResync()) {
    return 0;
  }
  if (!ExchangeCommand(5)) {
    return 0;
  }
  if (ReadyAfterCommand4()) {
    return 1;
  }
  if (!LinkResync()) {
    return 0;
  }
  if (!ExchangeCommand(1)) {
    return 0;
  }
  return ReadyAfterCommand4();
}
