// The port back end that executes the x86 port instructions itself, one instruction per
// access, at any base address (0x378 for a motherboard port, 0x3010 and the like for a PCI
// card).
//
// Permission: on Linux, Open asks the kernel for exactly the three ports of the base with
// ioperm; the grant belongs to the calling thread, so use the port from that thread. On
// 32-bit Windows the permission comes from the port-access driver, which the caller opens
// before Open; Open checks nothing there. Elsewhere Open throws kUnsupported.
#pragma once

#include <cstdint>
#include <memory>

#include "link/port_access.h"
#include "portio/port_error.h"

namespace marlby {

class DirectPort final : public PortAccess {
 public:
  static constexpr std::uint16_t kDefaultBase = 0x378;

  // Tests only: builds a port without asking for permission, so each access will fault.
  struct WithoutPermission {
    explicit WithoutPermission() = default;
  };

  // Obtains the permission for base .. base + 2, then builds the port. Throws PortError
  // when the permission is refused (kPermissionDenied, kUnsupported, kIo) and kNoSuchPort
  // when base + 2 lies beyond 0xFFFF; no port is touched in either case.
  static std::unique_ptr<DirectPort> Open(std::uint16_t base = kDefaultBase);

  DirectPort(std::uint16_t base, WithoutPermission);
  ~DirectPort() override;  // gives back the permission Open obtained
  DirectPort(const DirectPort&) = delete;
  DirectPort& operator=(const DirectPort&) = delete;

  // `address` is g_lptBase + 0, 1 or 2; the access goes to base() + the same offset. Any
  // other address throws std::out_of_range without touching a port.
  std::uint8_t Read(std::uint16_t address) override;
  void Write(std::uint16_t address, std::uint8_t value) override;

  std::uint16_t base() const { return base_; }

 private:
  enum class Grant { kNone, kPorts, kPrivilegeLevel };
  DirectPort(std::uint16_t base, Grant grant);
  std::uint16_t Map(std::uint16_t address) const;

  std::uint16_t base_;
  Grant grant_;
};

// The error Open throws when the kernel refuses the permission with `error` (an errno
// value). `privilegeLevel` says the refusal came from iopl, asked for a base above 0x3FF on
// a kernel whose ioperm does not reach that far.
PortError DirectPortPermissionError(int error, std::uint16_t base, bool privilegeLevel);

}  // namespace marlby
