#include "tests/portio/direct_port_trap.h"

#include <sys/io.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace marlby::test {

namespace {

#if defined(__x86_64__)
constexpr int kIp = REG_RIP;
constexpr int kDx = REG_RDX;
constexpr int kAx = REG_RAX;
#elif defined(__i386__)
constexpr int kIp = REG_EIP;
constexpr int kDx = REG_EDX;
constexpr int kAx = REG_EAX;
#else
#error "the port trap decodes x86 instructions only"
#endif

PortTrap* g_trap = nullptr;
struct sigaction g_previous {};

void Die(const char* why) {
  static_cast<void>(write(STDERR_FILENO, why, std::strlen(why)));
  std::abort();
}

}  // namespace

PortTrap::PortTrap(PortAccess& responder) : responder_(responder) {
  if (g_trap != nullptr) {
    throw std::logic_error("a port trap is already installed");
  }
  // Dropping permission needs no privilege; where the kernel has no such calls nothing
  // could have been inherited either.
  static_cast<void>(ioperm(0, 65536, 0));
  static_cast<void>(iopl(0));

  struct sigaction action {};
  action.sa_sigaction = &PortTrap::OnFault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, &previous_) != 0) {
    throw std::runtime_error("cannot install the SIGSEGV handler");
  }
  g_previous = previous_;
  g_trap = this;
}

PortTrap::~PortTrap() {
  sigaction(SIGSEGV, &previous_, nullptr);
  g_trap = nullptr;
}

void PrintTo(const TrappedAccess& access, std::ostream* os) {
  char text[32];
  std::snprintf(text, sizeof text, "%02X/%u: %s %04X %02X", access.opcode, access.length,
                access.opcode == 0xEC || access.opcode == 0xE4 ? "in" : "out", access.port,
                access.value);
  *os << text;
}

std::vector<TrappedAccess> PortTrap::Recorded() const {
  const std::size_t n = count_ < kRecorded ? static_cast<std::size_t>(count_) : kRecorded;
  return {recorded_.begin(), recorded_.begin() + static_cast<std::ptrdiff_t>(n)};
}

void PortTrap::OnFault(int, siginfo_t* info, void* context) {
  auto* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  // A port instruction without permission is a general-protection fault, which the kernel
  // reports as SI_KERNEL; a page fault (a bad pointer, a bad jump) carries another code, and
  // then the instruction pointer need not even be readable.
  TrappedAccess access{};
  bool decoded = false;
  if (g_trap != nullptr && info->si_code == SI_KERNEL) {
    const auto* code = reinterpret_cast<const std::uint8_t*>(registers[kIp]);
    const auto dx = static_cast<std::uint16_t>(registers[kDx] & 0xFFFF);
    decoded = true;
    switch (code[0]) {
      case 0xEC:
      case 0xEE:
        access = {code[0], 1, dx, 0};
        break;
      case 0xE4:
      case 0xE6:
        access = {code[0], 2, code[1], 0};
        break;
      default:
        decoded = false;
    }
  }
  if (!decoded) {
    // Not ours: fault again into whatever handled SIGSEGV before.
    sigaction(SIGSEGV, &g_previous, nullptr);
    return;
  }

  PortTrap& trap = *g_trap;
  const bool in = access.opcode == 0xEC || access.opcode == 0xE4;
  try {
    if (in) {
      access.value = trap.responder_.Read(access.port);
      registers[kAx] = (registers[kAx] & ~greg_t{0xFF}) | access.value;
    } else {
      access.value = static_cast<std::uint8_t>(registers[kAx] & 0xFF);
      trap.responder_.Write(access.port, access.value);
    }
  } catch (...) {
    // Unwinding out of a signal handler is not an option.
    Die("port trap: the responder threw\n");
  }
  if (trap.count_ < kRecorded) {
    trap.recorded_[static_cast<std::size_t>(trap.count_)] = access;
  }
  ++trap.count_;
  registers[kIp] += access.length;
}

}  // namespace marlby::test
