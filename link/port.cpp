#include "link/port.h"

#include "link/port_access.h"

std::uint32_t g_lptBase = 0x378;

namespace {

// Stands in until a real port is installed: every line reads high, as with no cable, so
// every handshake runs into its counted time-out instead of touching a null pointer.
class NoPort final : public PortAccess {
 public:
  std::uint8_t Read(std::uint16_t) override { return 0xFF; }
  void Write(std::uint16_t, std::uint8_t) override {}
};

NoPort g_noPort;
PortAccess* g_port = &g_noPort;

inline std::uint16_t Reg(std::uint16_t offset) {
  return static_cast<std::uint16_t>(g_lptBase + offset);
}
inline std::uint8_t ReadStatus() {
  return g_port->Read(Reg(kLptStatus));
}
inline void WriteControl(std::uint8_t value) {
  g_port->Write(Reg(kLptControl), value);
}

constexpr std::uint8_t kBusyBit = 0x80;

// The loop shared by the four waits: `limit` tries, each one status read and, when it
// fails, `delay` data reads.
inline int Wait(std::uint8_t awaited, std::uint32_t limit, std::uint32_t delay,
                bool writeRestOnTimeout) {
  std::uint32_t tries = 0;
  do {
    if ((ReadStatus() & kBusyBit) == awaited) {
      return 1;
    }
    LptDelay(delay);
    ++tries;
  } while (tries < limit);
  if (writeRestOnTimeout) {
    WriteControl(kControlRest);
  }
  return 0;
}

// One strobe-and-acknowledge handshake; on success the acknowledged status is still
// pending in the port, the caller fetches a nibble with a status read of its own.
inline int StrobeAndAwaitAck() {
  if (!LptWaitIdle()) {
    return 0;
  }
  WriteControl(kControlStrobe);
  return LptWaitAck();
}

inline std::uint8_t StatusNibble() {
  return static_cast<std::uint8_t>((ReadStatus() >> 3) & 0x0F);
}

}  // namespace

void LptSetPortAccess(PortAccess* port) {
  g_port = port != nullptr ? port : &g_noPort;
}
PortAccess* LptGetPortAccess() {
  return g_port == &g_noPort ? nullptr : g_port;
}

std::uint8_t LptReadRegister(std::uint16_t offset) {
  return g_port->Read(Reg(offset));
}
void LptWriteRegister(std::uint16_t offset, std::uint8_t value) {
  g_port->Write(Reg(offset), value);
}

void LptDelay(std::uint32_t count) {
  const std::uint16_t data = Reg(kLptData);
  for (std::uint32_t i = 0; i < count; ++i) {
    static_cast<void>(g_port->Read(data));
  }
}

int LptWaitIdleLong() {
  return Wait(0, kWaitLongLimit, 1, true);
}
int LptWaitIdleFast() {
  return Wait(0, kWaitLongLimit, 0, false);
}
int LptWaitIdle() {
  return Wait(0, kWaitShortLimit, 2, true);
}
int LptWaitAck() {
  return Wait(kBusyBit, kWaitShortLimit, 2, true);
}

int LptWriteByte(std::uint8_t value) {
  g_port->Write(Reg(kLptData), value);
  if (!StrobeAndAwaitAck()) {
    return 0;
  }
  WriteControl(kControlRest);
  return 1;
}

int LptReadByte(std::uint8_t* out) {
  if (!StrobeAndAwaitAck()) {
    return 0;
  }
  *out = static_cast<std::uint8_t>(StatusNibble() << 4);
  WriteControl(kControlRest);
  if (!StrobeAndAwaitAck()) {
    return 0;
  }
  *out = static_cast<std::uint8_t>(*out | StatusNibble());
  WriteControl(kControlRest);
  return 1;
}
