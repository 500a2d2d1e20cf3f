// Runs the port instructions without I/O permission: each one faults, and the SIGSEGV
// handler installed here decodes it, carries it out against a PortAccess standing in for
// the hardware, and resumes after it. Linux on x86 only; for tests only.
#pragma once

#include <signal.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "link/port_access.h"

namespace marlby::test {

struct TrappedAccess {
  std::uint8_t opcode;  // 0xEC in al,dx; 0xEE out dx,al; 0xE4 / 0xE6 the imm8 forms
  std::uint8_t length;  // bytes of the instruction
  std::uint16_t port;
  std::uint8_t value;  // the byte written, or the byte the responder answered
  bool operator==(const TrappedAccess&) const = default;
};

// For test failure messages: "out 37A 05".
void PrintTo(const TrappedAccess& access, std::ostream* os);

// One trap at a time. Construction drops any I/O permission the process inherited, so that
// every instruction really faults, and installs the handler; destruction puts the previous
// handler back. A fault that is not a port instruction goes on to the previous handler.
class PortTrap {
 public:
  explicit PortTrap(PortAccess& responder);
  ~PortTrap();
  PortTrap(const PortTrap&) = delete;
  PortTrap& operator=(const PortTrap&) = delete;

  std::uint64_t count() const { return count_; }
  // The first kRecorded accesses, in order.
  std::vector<TrappedAccess> Recorded() const;

  static constexpr std::size_t kRecorded = 64;

 private:
  static void OnFault(int signal, siginfo_t* info, void* context);

  PortAccess& responder_;
  struct sigaction previous_ {};
  std::array<TrappedAccess, kRecorded> recorded_{};
  std::uint64_t count_ = 0;
};

}  // namespace marlby::test
