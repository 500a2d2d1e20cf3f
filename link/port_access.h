// The link layer's only way to the hardware: one byte read or written at a 16-bit I/O address.
//
// Contract for every implementation (the link layer's timing and the linker's handshake
// depend on it):
//   - Read(address) is exactly one real read of the register at `address`, made at once.
//   - Write(address, value) is exactly one real write of `value` to `address`, made at once.
//   - Calls reach the port in program order. None is merged, repeated, cached, reordered or
//     left out, and that includes reads whose value the caller discards (they are its clock).
//   - Addresses are g_lptBase + 0 (data), + 1 (status), + 2 (control), as the link layer
//     uses them; an implementation maps them to its own port.
//   - Values are PC register values (status bit 7 reads inverted Busy), whatever the
//     implementation speaks underneath.
//   - Neither call reports errors through its result. An implementation that cannot reach
//     its port must fail when it is opened, before it is installed here. It may abandon a
//     transfer by throwing (for example when the user interrupts); the link layer holds no
//     resources, so unwinding through it is safe.
#pragma once

#include <cstdint>

class PortAccess {
 public:
  virtual ~PortAccess() = default;
  virtual std::uint8_t Read(std::uint16_t address) = 0;
  virtual void Write(std::uint16_t address, std::uint8_t value) = 0;
};

// Installs the port the link layer uses from now on (nullptr removes it). Set it once,
// before the first link operation; the link layer does not own it.
void LptSetPortAccess(PortAccess* port);
