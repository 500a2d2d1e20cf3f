// The port signalling as inline code over one operation's view of the registers, shared by
// the Lpt* functions and the link operations' byte loops. Taking the port and the addresses
// once per operation keeps them out of the per-access path: calling the Lpt* functions per
// byte would reload the globals and save registers around every byte.
#pragma once

#include <cstdint>

#include "link/port.h"
#include "link/port_access.h"

// The installed port, never null (a stand-in that reads every line high when none is).
PortAccess& LptPort();

struct LptRegisters {
  PortAccess* port;
  std::uint16_t data;
  std::uint16_t status;
  std::uint16_t control;

  static constexpr std::uint8_t kBusyBit = 0x80;

  static LptRegisters Current() {
    const auto base = static_cast<std::uint16_t>(g_lptBase);
    return {&LptPort(), base, static_cast<std::uint16_t>(base + kLptStatus),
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

  int WaitIdleLong() const { return Wait(0, kWaitLongLimit, 1, true); }
  int WaitIdleFast() const { return Wait(0, kWaitLongLimit, 0, false); }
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

  int WriteByte(std::uint8_t value) const {
    port->Write(data, value);
    if (!StrobeAndAwaitAck()) {
      return 0;
    }
    port->Write(control, kControlRest);
    return 1;
  }

  int ReadByte(std::uint8_t* out) const {
    if (!StrobeAndAwaitAck()) {
      return 0;
    }
    *out = static_cast<std::uint8_t>(Nibble() << 4);
    port->Write(control, kControlRest);
    if (!StrobeAndAwaitAck()) {
      return 0;
    }
    *out = static_cast<std::uint8_t>(*out | Nibble());
    port->Write(control, kControlRest);
    return 1;
  }
};
