// The two x86 instructions behind direct port access: one byte in, one byte out.
//
// The port always travels in DX (in al,dx = 0xEC, out dx,al = 0xEE), never as an immediate,
// even for a constant port below 0x100: the DX form is the only one that reaches every
// port, and with one form every access is the same single instruction whatever the base.
//
// Executing either needs I/O permission for the port; without it the processor faults and
// the process gets SIGSEGV. DirectPort obtains the permission before it uses them.
#pragma once

#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#define MARLBY_HAS_PORT_INSTRUCTIONS 1

namespace marlby {

// The "memory" clobber keeps the compiler from moving memory accesses across a port access:
// a port access may have effects on memory that the compiler cannot see.
static inline std::uint8_t PortIn(std::uint16_t port) {
  std::uint8_t value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "d"(port) : "memory");
  return value;
}

static inline void PortOut(std::uint16_t port, std::uint8_t value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "d"(port) : "memory");
}

}  // namespace marlby

#else
#define MARLBY_HAS_PORT_INSTRUCTIONS 0
#endif
