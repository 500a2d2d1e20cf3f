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

constexpr std::uint8_t kBusyBit = 0x80;

// The registers as one operation sees them. Taking the port and the addresses once per
// operation keeps them out of the per-access path: the compiler would otherwise reload the
// globals after every call into the port.
struct Registers {
  PortAccess* port;
  std::uint16_t data;
  std::uint16_t status;
  std::uint16_t control;

  static Registers Current() {
    const auto base = static_cast<std::uint16_t>(g_lptBase);
    return {g_port, base, static_cast<std::uint16_t>(base + kLptStatus),
            static_cast<std::uint16_t>(base + kLptControl)};
  }

  void Delay(std::uint32_t count) const {
    for (std::uint32_t i = 0; i < count; ++i) {
      static_cast<void>(port->Read(data));
    }
  }

  // The loop shared by the four waits: `limit` tries, each one status read and, when it
  // fails, `delay` data reads.
  int Wait(std::uint8_t awaited, std::uint32_t limit, std::uint32_t delay,
           bool writeRestOnTimeout) const {
    std::uint32_t tries = 0;
    do {
      if ((port->Read(status) & kBusyBit) == awaited) {
        return 1;
      }
      Delay(delay);
      ++tries;
    } while (tries < limit);
    if (writeRestOnTimeout) {
      port->Write(control, kControlRest);
    }
    return 0;
  }

  int WaitIdle() const { return Wait(0, kWaitShortLimit, 2, true); }
  int WaitAck() const { return Wait(kBusyBit, kWaitShortLimit, 2, true); }

  // One strobe-and-acknowledge handshake, up to the acknowledgment.
  int StrobeAndAwaitAck() const {
    if (!WaitIdle()) {
      return 0;
    }
    port->Write(control, kControlStrobe);
    return WaitAck();
  }

  // A nibble comes from a status read of its own, after the acknowledge wait.
  std::uint8_t Nibble() const {
    return static_cast<std::uint8_t>((port->Read(status) >> 3) & 0x0F);
  }
};

}  // namespace

void LptSetPortAccess(PortAccess* port) {
  g_port = port != nullptr ? port : &g_noPort;
}
PortAccess* LptGetPortAccess() {
  return g_port == &g_noPort ? nullptr : g_port;
}

std::uint8_t LptReadRegister(std::uint16_t offset) {
  return g_port->Read(static_cast<std::uint16_t>(g_lptBase + offset));
}

void LptWriteRegister(std::uint16_t offset, std::uint8_t value) {
  g_port->Write(static_cast<std::uint16_t>(g_lptBase + offset), value);
}

void LptDelay(std::uint32_t count) {
  Registers::Current().Delay(count);
}

int LptWaitIdleLong() {
  return Registers::Current().Wait(0, kWaitLongLimit, 1, true);
}
int LptWaitIdleFast() {
  return Registers::Current().Wait(0, kWaitLongLimit, 0, false);
}
int LptWaitIdle() {
  return Registers::Current().WaitIdle();
}
int LptWaitAck() {
  return Registers::Current().WaitAck();
}

int LptWriteByte(std::uint8_t value) {
  const Registers r = Registers::Current();
  r.port->Write(r.data, value);
  if (!r.StrobeAndAwaitAck()) {
    return 0;
  }
  r.port->Write(r.control, kControlRest);
  return 1;
}

int LptReadByte(std::uint8_t* out) {
  const Registers r = Registers::Current();
  if (!r.StrobeAndAwaitAck()) {
    return 0;
  }
  *out = static_cast<std::uint8_t>(r.Nibble() << 4);
  r.port->Write(r.control, kControlRest);
  if (!r.StrobeAndAwaitAck()) {
    return 0;
  }
  *out = static_cast<std::uint8_t>(*out | r.Nibble());
  r.port->Write(r.control, kControlRest);
  return 1;
}
