#include "portio/direct_port.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>

#include "link/port.h"
#include "portio/direct_port_io.h"

#if MARLBY_HAS_PORT_INSTRUCTIONS && defined(__linux__)
#include <sys/io.h>
#define MARLBY_DIRECT_PORT_LINUX 1
#else
#define MARLBY_DIRECT_PORT_LINUX 0
#endif

namespace marlby {

namespace {

constexpr std::uint16_t kRegisterCount = 3;
// The highest port the first ioperm implementations could grant; beyond it old kernels
// answer EINVAL and only the I/O privilege level opens the port.
constexpr unsigned kIopermOldLimit = 0x3FF;

constexpr const char* kDeviceRemedy = "use the parallel-port device (--port parport0)";

std::string Hex(unsigned port) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%03X", port);
  return text;
}

std::string PortRange(std::uint16_t base) {
  return Hex(base) + "-" + Hex(base + kRegisterCount - 1u);
}

[[noreturn, maybe_unused]] void ThrowUnsupported(const std::string& why) {
  throw PortError(PortErrorKind::kUnsupported,
                  "direct port I/O is not available: " + why + "; " + kDeviceRemedy);
}

}  // namespace

PortError DirectPortPermissionError(int error, std::uint16_t base, bool privilegeLevel) {
  std::string message = privilegeLevel ? "no I/O privilege level for ports " + PortRange(base) +
                                             " (this kernel's ioperm stops at 0x3FF): "
                                       : "no permission for I/O ports " + PortRange(base) + ": ";
  message += std::generic_category().message(error);
  switch (error) {
    case EPERM:
    case EACCES:
      message += "; run as root (or with CAP_SYS_RAWIO), or ";
      message += kDeviceRemedy;
      return PortError(PortErrorKind::kPermissionDenied, message);
    case ENOSYS:
      message +=
          "; this kernel grants no I/O port permission (as inside a container, or without "
          "CONFIG_X86_IOPL_IOPERM): run on a kernel that does, or ";
      message += kDeviceRemedy;
      return PortError(PortErrorKind::kUnsupported, message);
    default:
      message += "; ";
      message += kDeviceRemedy;
      return PortError(PortErrorKind::kIo, message);
  }
}

std::unique_ptr<DirectPort> DirectPort::Open(std::uint16_t base) {
  if (base > 0xFFFF - (kRegisterCount - 1)) {
    throw PortError(PortErrorKind::kNoSuchPort, "no parallel port can sit at I/O base " +
                                                    Hex(base) +
                                                    ": its registers would run past port 0xFFFF");
  }
#if MARLBY_DIRECT_PORT_LINUX
  if (ioperm(base, kRegisterCount, 1) == 0) {
    return std::unique_ptr<DirectPort>(new DirectPort(base, Grant::kPorts));
  }
  const int error = errno;
  if (error != EINVAL || base + kRegisterCount - 1u <= kIopermOldLimit) {
    throw DirectPortPermissionError(error, base, false);
  }
  if (iopl(3) != 0) {
    throw DirectPortPermissionError(errno, base, true);
  }
  return std::unique_ptr<DirectPort>(new DirectPort(base, Grant::kPrivilegeLevel));
#elif MARLBY_HAS_PORT_INSTRUCTIONS && defined(_WIN32)
  return std::unique_ptr<DirectPort>(new DirectPort(base, Grant::kNone));
#elif MARLBY_HAS_PORT_INSTRUCTIONS
  ThrowUnsupported("this operating system grants no I/O port permission to programs");
#else
  ThrowUnsupported("this processor has no port instructions");
#endif
}

DirectPort::DirectPort(std::uint16_t base, WithoutPermission) : DirectPort(base, Grant::kNone) {}

DirectPort::DirectPort(std::uint16_t base, Grant grant) : base_(base), grant_(grant) {}

DirectPort::~DirectPort() {
#if MARLBY_DIRECT_PORT_LINUX
  // Giving permission back cannot fail for lack of privilege; nothing to report otherwise.
  if (grant_ == Grant::kPorts) {
    static_cast<void>(ioperm(base_, kRegisterCount, 0));
  } else if (grant_ == Grant::kPrivilegeLevel) {
    static_cast<void>(iopl(0));
  }
#endif
}

std::uint16_t DirectPort::Map(std::uint16_t address) const {
  const auto offset = static_cast<std::uint16_t>(address - static_cast<std::uint16_t>(g_lptBase));
  if (offset >= kRegisterCount) {
    throw std::out_of_range("port address outside the three parallel-port registers");
  }
  return static_cast<std::uint16_t>(base_ + offset);
}

std::uint8_t DirectPort::Read(std::uint16_t address) {
  const std::uint16_t port = Map(address);
#if MARLBY_HAS_PORT_INSTRUCTIONS
  return PortIn(port);
#else
  static_cast<void>(port);
  ThrowUnsupported("this processor has no port instructions");
#endif
}

void DirectPort::Write(std::uint16_t address, std::uint8_t value) {
  const std::uint16_t port = Map(address);
#if MARLBY_HAS_PORT_INSTRUCTIONS
  PortOut(port, value);
#else
  static_cast<void>(port);
  static_cast<void>(value);
  ThrowUnsupported("this processor has no port instructions");
#endif
}

}  // namespace marlby
