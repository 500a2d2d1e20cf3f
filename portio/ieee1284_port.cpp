#include "portio/ieee1284_port.h"

#include <fcntl.h>
#include <ieee1284.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "link/port.h"

namespace marlby {

namespace {

constexpr unsigned char kControlLineBits =
    C1284_NSTROBE | C1284_NAUTOFD | C1284_NINIT | C1284_NSELECTIN;

// Busy is the one status line that the PC register shows inverted; bits 0 to 2 have no line
// and pass through as the port reads them.
std::uint8_t StatusRegister(int lines) {
  return static_cast<std::uint8_t>(lines ^ S1284_INVERTED);
}

// nStrobe, nAutoFd and nSelectIn are inverted in the PC register; bits 4 to 7 are no lines.
unsigned char ControlLines(std::uint8_t reg) {
  return static_cast<unsigned char>((reg & kControlLineBits) ^ C1284_INVERTED);
}

const char* ResultName(int result) {
  switch (result) {
    case E1284_OK:
      return "E1284_OK";
    case E1284_NOTIMPL:
      return "E1284_NOTIMPL";
    case E1284_NOTAVAIL:
      return "E1284_NOTAVAIL";
    case E1284_TIMEDOUT:
      return "E1284_TIMEDOUT";
    case E1284_REJECTED:
      return "E1284_REJECTED";
    case E1284_NEGFAILED:
      return "E1284_NEGFAILED";
    case E1284_NOMEM:
      return "E1284_NOMEM";
    case E1284_INIT:
      return "E1284_INIT";
    case E1284_SYS:
      return "E1284_SYS";
    case E1284_NOID:
      return "E1284_NOID";
    case E1284_INVALIDPORT:
      return "E1284_INVALIDPORT";
  }
  return "an unknown result";
}

// The kernel names its ports "parport<N>" and ppdev serves port N at /dev/parportN. Any other
// name is one libieee1284 made up for raw I/O at a guessed address (it lists "0x378" and the
// like when the kernel lists nothing), which is not a port this back end can use.
std::optional<unsigned> KernelPortNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "parport";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) {
    return std::nullopt;
  }
  unsigned number = 0;
  const char* first = name.data() + kPrefix.size();
  const char* last = name.data() + name.size();
  const auto [end, error] = std::from_chars(first, last, number);
  if (error != std::errc{} || end != last) {
    return std::nullopt;
  }
  return number;
}

// Why a device node cannot be opened, as errno (0 when it can). After a failed open
// libieee1284 only says E1284_INIT, and errno is left from its retry under the devfs name,
// so the node is asked directly.
int NodeError(const std::string& node) {
  const int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  ::close(fd);
  return 0;
}

enum class Step { kOpen, kClaim };

PortError BusyError(const std::string& where) {
  return PortError(PortErrorKind::kBusy,
                   where +
                       " is held by another driver, usually the lp printer module or a printing "
                       "service such as CUPS: stop the printing service, unload the module with "
                       "\"rmmod lp\" and try again.");
}

// The one place where libieee1284 results and errno values become error kinds.
PortError Failure(Step step, int result, int error, const std::string& name,
                  const std::string& node) {
  const std::string where = name + " (" + node + ")";
  const std::string verb = step == Step::kOpen ? "open" : "claim";
  const std::string loadPpdev =
      ": load the user-space parallel port driver with \"modprobe ppdev\".";
  if (result == E1284_NOMEM) {
    return PortError(PortErrorKind::kIo, "Cannot " + verb + " " + where + ": out of memory.");
  }
  switch (error) {
    case EACCES:
    case EPERM:
      return PortError(PortErrorKind::kPermissionDenied,
                       "Permission denied on " + node + " (" + name +
                           "): add yourself to the lp group and log in again, or run as root.");
    case EBUSY:
      return BusyError(where);
    case ENXIO:
    case ENODEV:
      // Opening a node without a driver gives ENXIO; a claim gives it when the kernel will
      // not register an exclusive user beside another driver of the port.
      if (step == Step::kClaim) {
        return BusyError(where);
      }
      return PortError(PortErrorKind::kUnsupported,
                       node + " has no driver behind it for " + name + loadPpdev);
    case ENOENT:
      return PortError(PortErrorKind::kUnsupported,
                       node + " does not exist for " + name + loadPpdev);
    case EINTR:
      return PortError(PortErrorKind::kInterrupted,
                       "Interrupted while waiting to " + verb + " " + where + ".");
    default:
      break;
  }
  const std::string detail = error != 0 ? std::strerror(error) : "no reason given";
  return PortError(PortErrorKind::kIo, "Cannot " + verb + " " + where + ": " + detail +
                                           " (libieee1284: " + ResultName(result) + ").");
}

class PortList {
 public:
  PortList() {
    const int result = ieee1284_find_ports(&list_, 0);
    if (result != E1284_OK) {
      throw PortError(PortErrorKind::kIo, std::string("Cannot list the parallel ports: ") +
                                              ResultName(result) + " from libieee1284.");
    }
    listed_ = true;
  }
  ~PortList() { Free(); }
  PortList(const PortList&) = delete;
  PortList& operator=(const PortList&) = delete;

  // An opened port holds its own reference, so the list can go once the port is open.
  void Free() {
    if (listed_) {
      ieee1284_free_ports(&list_);
      listed_ = false;
    }
  }

  std::span<parport*> ports() {
    return {list_.portv, list_.portv == nullptr ? 0 : static_cast<std::size_t>(list_.portc)};
  }

 private:
  parport_list list_{};
  bool listed_ = false;
};

}  // namespace

std::unique_ptr<Ieee1284Port> Ieee1284Port::Open(std::string_view name, std::uint16_t base) {
  return std::unique_ptr<Ieee1284Port>(new Ieee1284Port(name, base));
}

Ieee1284Port::Ieee1284Port(std::string_view name, std::uint16_t base) : base_(base) {
  PortList list;
  std::vector<parport*> kernelPorts;
  for (parport* p : list.ports()) {
    if (KernelPortNumber(p->name)) {
      kernelPorts.push_back(p);
    }
  }
  if (kernelPorts.empty()) {
    throw PortError(PortErrorKind::kNoPort,
                    "No parallel port found: the kernel lists none in /proc/sys/dev/parport; "
                    "enable the port in the firmware setup and load its drivers with "
                    "\"modprobe parport_pc ppdev\".");
  }

  parport* chosen = nullptr;
  for (parport* p : kernelPorts) {
    if (name.empty() || name == p->name) {
      chosen = p;
      break;
    }
  }
  if (chosen == nullptr) {
    std::string known;
    for (parport* p : kernelPorts) {
      known += (known.empty() ? "" : ", ") + std::string(p->name);
    }
    throw PortError(PortErrorKind::kNoSuchPort, "No parallel port named \"" + std::string(name) +
                                                    "\": this system has " + known +
                                                    "; name one of those.");
  }
  name_ = chosen->name;
  device_ = "/dev/parport" + std::to_string(*KernelPortNumber(name_));

  // F1284_EXCL keeps other drivers off the port for as long as it is open. It also keeps
  // libieee1284 from falling back to raw I/O when ppdev fails: its ioperm and /dev/port
  // methods refuse the flag.
  int capabilities = 0;
  const int opened = ieee1284_open(chosen, F1284_EXCL, &capabilities);
  if (opened != E1284_OK) {
    throw Failure(Step::kOpen, opened, NodeError(device_), name_, device_);
  }
  port_ = chosen;
  list.Free();

  try {
    const int claimed = ieee1284_claim(port_);
    if (claimed != E1284_OK) {
      throw Failure(Step::kClaim, claimed, claimed == E1284_SYS ? errno : 0, name_, device_);
    }
    claimed_ = true;
    // Known only now: while another driver holds the port, libieee1284 cannot ask for the
    // modes and reports none, and the claim has already said why.
    if ((capabilities & CAP1284_RAW) == 0) {
      throw PortError(PortErrorKind::kUnsupported,
                      name_ + " (" + device_ +
                          ") has no PC-style registers, so its lines cannot be driven one by "
                          "one: use a port that the parport_pc driver runs.");
    }
    const int forward = ieee1284_data_dir(port_, 0);
    if (forward != E1284_OK) {
      throw PortError(PortErrorKind::kIo, "Cannot set the data lines of " + name_ + " (" + device_ +
                                              ") to output: " + std::strerror(errno) + ".");
    }
  } catch (...) {
    Close();
    throw;
  }
}

Ieee1284Port::~Ieee1284Port() {
  Close();
}

void Ieee1284Port::Close() noexcept {
  if (port_ == nullptr) {
    return;
  }
  if (claimed_) {
    ieee1284_release(port_);
    claimed_ = false;
  }
  ieee1284_close(port_);
  port_ = nullptr;
}

void Ieee1284Port::ReadFailed(const char* reg) const {
  const int error = errno;
  throw PortError(PortErrorKind::kIo, std::string("Reading the ") + reg + " register of " + name_ +
                                          " (" + device_ + ") failed (" + std::strerror(error) +
                                          "): check that the port is still there.");
}

std::uint8_t Ieee1284Port::Read(std::uint16_t address) {
  switch (static_cast<std::uint16_t>(address - base_)) {
    case kLptData: {
      const int value = ieee1284_read_data(port_);
      if (value < 0) {
        ReadFailed("data");
      }
      return static_cast<std::uint8_t>(value);
    }
    case kLptStatus: {
      const int lines = ieee1284_read_status(port_);
      if (lines < 0) {
        ReadFailed("status");
      }
      return StatusRegister(lines);
    }
    default:
      throw std::out_of_range("Ieee1284Port reads base + 0 or base + 1 only");
  }
}

void Ieee1284Port::Write(std::uint16_t address, std::uint8_t value) {
  switch (static_cast<std::uint16_t>(address - base_)) {
    case kLptData:
      ieee1284_write_data(port_, value);
      return;
    case kLptControl:
      ieee1284_write_control(port_, ControlLines(value));
      return;
    default:
      throw std::out_of_range("Ieee1284Port writes base + 0 or base + 2 only");
  }
}

}  // namespace marlby
