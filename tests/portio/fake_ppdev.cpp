// The interposed C library functions and the fake kernel and port behind them. See
// fake_ppdev.h for what is modelled.
#undef _FORTIFY_SOURCE  // its inline wrappers for open would clash with the definition here

#include "tests/portio/fake_ppdev.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Not declared by current C library headers, but still what libieee1284 calls for stat().
extern "C" int __xstat(int version, const char* path, struct stat* buf);

namespace marlby::test {

namespace {

// The PC port's hardware: the status register shows Busy inverted; the control register
// drives nStrobe, nAutoFd and nSelectIn inverted; bit 5 of the control register turns the
// data lines around; only bits 0..3 are lines.
constexpr std::uint8_t kStatusInverted = 0x80;
constexpr std::uint8_t kControlInverted = 0x0B;
constexpr std::uint8_t kControlLines = 0x0F;
constexpr std::uint8_t kControlReverse = 0x20;

template <typename Fn>
Fn* Next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "fake_ppdev: no %s after the test executable\n", name);
    std::abort();
  }
  Fn* fn = nullptr;
  std::memcpy(&fn, &symbol, sizeof fn);
  return fn;
}

struct Handle {
  FakePortState* port;
  bool exclusive = false;
  bool registered = false;
  bool claimed = false;
};

}  // namespace

struct FakeParportSystem::State {
  std::filesystem::path root;
  std::map<unsigned, FakePortState> ports;
  std::map<int, Handle> handles;
};

namespace {

FakeParportSystem::State* g_active = nullptr;

bool Within(std::string_view path, std::string_view dir) {
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// The kernel's port list lives in a directory tree of the fake's own.
std::optional<std::string> Redirected(const char* path) {
  if (g_active == nullptr) {
    return std::nullopt;
  }
  const std::string_view p(path);
  if (Within(p, "/proc/sys/dev/parport") || Within(p, "/proc/parport")) {
    return (g_active->root / p.substr(1)).string();
  }
  return std::nullopt;
}

enum class Node { kNone, kPort, kMissing, kRawIo };

// What a path means to the fake: a ppdev node, a device it does not have, raw I/O, or
// nothing of its business.
Node Classify(std::string_view path, unsigned* number) {
  constexpr std::string_view kParport = "/dev/parport";
  if (path.starts_with(kParport) && path.size() > kParport.size()) {
    const std::string_view digits = path.substr(kParport.size());
    if (digits.find_first_not_of("0123456789") == std::string_view::npos) {
      *number = static_cast<unsigned>(std::stoul(std::string(digits)));
      return Node::kPort;
    }
  }
  if (Within(path, "/dev/parports") || path.starts_with("/dev/lp")) {
    return Node::kMissing;
  }
  if (path == "/dev/port") {
    return Node::kRawIo;
  }
  return Node::kNone;
}

int Fail(int error) {
  errno = error;
  return -1;
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

void Log(FakePortState& port, unsigned long request, unsigned value) {
  port.registerCalls.push_back({request, value});
}

int PortIoctl(Handle& h, unsigned long request, void* arg) {
  FakePortState& port = *h.port;
  switch (request) {
    case PPEXCL:
      if (h.registered) {
        return h.exclusive ? 0 : Fail(EINVAL);
      }
      h.exclusive = true;
      return 0;
    case PPGETMODES:
      *static_cast<unsigned*>(arg) = port.setup.modes;
      return 0;
    case PPCLAIM:
      if (h.claimed) {
        return Fail(EINVAL);
      }
      if (port.setup.claimErrno != 0) {
        return Fail(port.setup.claimErrno);
      }
      if (!h.registered) {
        // The kernel registers the handle at its first claim; exclusively only when no
        // other driver is registered on the port.
        if (h.exclusive && port.setup.otherDriver) {
          return Fail(ENXIO);
        }
        h.registered = true;
      }
      if (port.claimed) {
        port.strayCalls.push_back(request);  // the kernel would block here
        return Fail(EBUSY);
      }
      h.claimed = port.claimed = true;
      port.claimedExclusively = h.exclusive;
      ++port.claims;
      return 0;
    default:
      break;
  }

  if (!h.claimed) {
    port.strayCalls.push_back(request);
    return Fail(EINVAL);
  }
  FakePeripheral* far = port.peripheral;
  switch (request) {
    case PPRELEASE:
      h.claimed = port.claimed = false;
      port.claimedExclusively = false;
      return 0;
    case PPRSTATUS: {
      if (port.readErrno != 0) {
        return Fail(port.readErrno);
      }
      const std::uint8_t lines = far != nullptr ? far->StatusLines() : 0xFF;
      const auto reg = static_cast<std::uint8_t>(lines ^ kStatusInverted);
      *static_cast<std::uint8_t*>(arg) = reg;
      Log(port, request, reg);
      return 0;
    }
    case PPRDATA: {
      if (port.readErrno != 0) {
        return Fail(port.readErrno);
      }
      // Turned around, the lines float high with nothing driving them back.
      const std::uint8_t reg = port.forward ? port.data : 0xFF;
      if (far != nullptr) {
        far->DataRead();
      }
      *static_cast<std::uint8_t*>(arg) = reg;
      Log(port, request, reg);
      return 0;
    }
    case PPWDATA: {
      port.data = *static_cast<const std::uint8_t*>(arg);
      if (port.forward && far != nullptr) {
        far->DataLines(port.data);
      }
      Log(port, request, port.data);
      return 0;
    }
    case PPWCONTROL: {
      const std::uint8_t reg = *static_cast<const std::uint8_t*>(arg);
      if ((reg & kControlReverse) != 0) {
        port.forward = false;
      }
      port.control = reg & kControlLines;
      if (far != nullptr) {
        far->ControlLines(static_cast<std::uint8_t>(port.control ^ kControlInverted));
      }
      Log(port, request, reg);
      return 0;
    }
    case PPDATADIR: {
      const int reverse = *static_cast<const int*>(arg);
      const bool wasForward = port.forward;
      port.forward = reverse == 0;
      if (port.forward && !wasForward && far != nullptr) {
        far->DataLines(port.data);
      }
      Log(port, request, static_cast<unsigned>(reverse));
      return 0;
    }
    default:
      port.strayCalls.push_back(request);
      return Fail(EINVAL);
  }
}

}  // namespace

FakeParportSystem::FakeParportSystem(std::vector<FakePortSetup> ports)
    : state_(std::make_unique<State>()) {
  if (g_active != nullptr) {
    std::fprintf(stderr, "fake_ppdev: only one FakeParportSystem at a time\n");
    std::abort();
  }
  std::string dir = (std::filesystem::temp_directory_path() / "marlby-ppdev-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("fake_ppdev: mkdtemp");
    std::abort();
  }
  state_->root = dir;
  if (!ports.empty()) {
    const std::filesystem::path list = state_->root / "proc/sys/dev/parport";
    std::filesystem::create_directories(list / "default");
    for (const FakePortSetup& setup : ports) {
      const std::filesystem::path entry = list / ("parport" + std::to_string(setup.number));
      std::filesystem::create_directory(entry);
      WriteFile(entry / "base-addr", std::to_string(0x378 - 0x100 * setup.number) + "\t0\n");
      WriteFile(entry / "irq", "-1\n");
      FakePortState& port = state_->ports[setup.number];
      port.setup = setup;
      port.forward = !setup.reversed;
    }
  }
  g_active = state_.get();
}

FakeParportSystem::~FakeParportSystem() {
  g_active = nullptr;
  for (const auto& [fd, handle] : state_->handles) {
    ::close(fd);
  }
  std::error_code ignored;
  std::filesystem::remove_all(state_->root, ignored);
}

FakePortState& FakeParportSystem::Port(unsigned number) {
  return state_->ports.at(number);
}

}  // namespace marlby::test

using marlby::test::g_active;
using marlby::test::Node;

extern "C" int open(const char* path, int flags, ...) {
  static auto* next = marlby::test::Next<int(const char*, int, ...)>("open");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    std::va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (g_active != nullptr) {
    if (const auto redirected = marlby::test::Redirected(path)) {
      return next(redirected->c_str(), flags, mode);
    }
    unsigned number = 0;
    switch (marlby::test::Classify(path, &number)) {
      case Node::kPort: {
        const auto found = g_active->ports.find(number);
        if (found == g_active->ports.end() || !found->second.setup.deviceNode) {
          return marlby::test::Fail(ENOENT);
        }
        marlby::test::FakePortState& port = found->second;
        if (port.setup.openErrno != 0) {
          return marlby::test::Fail(port.setup.openErrno);
        }
        const int fd = next("/dev/null", O_RDWR | O_CLOEXEC, 0);
        if (fd >= 0) {
          g_active->handles.insert_or_assign(fd, marlby::test::Handle{&port});
          ++port.openHandles;
        }
        return fd;
      }
      case Node::kMissing:
        return marlby::test::Fail(ENOENT);
      case Node::kRawIo:
        return marlby::test::Fail(EACCES);
      case Node::kNone:
        break;
    }
  }
  return next(path, flags, mode);
}

extern "C" int close(int fd) {
  static auto* next = marlby::test::Next<int(int)>("close");
  if (g_active != nullptr) {
    const auto found = g_active->handles.find(fd);
    if (found != g_active->handles.end()) {
      marlby::test::Handle& h = found->second;
      if (h.claimed) {  // as the kernel does for a handle closed while it holds the port
        h.port->claimed = false;
        h.port->claimedExclusively = false;
      }
      --h.port->openHandles;
      g_active->handles.erase(found);
    }
  }
  return next(fd);
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  static auto* next = marlby::test::Next<int(int, unsigned long, ...)>("ioctl");
  std::va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (g_active != nullptr) {
    const auto found = g_active->handles.find(fd);
    if (found != g_active->handles.end()) {
      return marlby::test::PortIoctl(found->second, request, arg);
    }
  }
  return next(fd, request, arg);
}

extern "C" int stat(const char* path, struct stat* buf) noexcept {
  static auto* next = marlby::test::Next<int(const char*, struct stat*)>("stat");
  if (const auto redirected = marlby::test::Redirected(path)) {
    return next(redirected->c_str(), buf);
  }
  return next(path, buf);
}

// On x86-64 the old entry point's struct is the one stat() fills.
extern "C" int __xstat(int, const char* path, struct stat* buf) {
  return stat(path, buf);
}

extern "C" DIR* opendir(const char* path) {
  static auto* next = marlby::test::Next<DIR*(const char*)>("opendir");
  if (const auto redirected = marlby::test::Redirected(path)) {
    return next(redirected->c_str());
  }
  return next(path);
}

// libieee1284's configuration file could forbid ppdev on the machine running the tests.
extern "C" FILE* fopen(const char* path, const char* mode) {
  static auto* next = marlby::test::Next<FILE*(const char*, const char*)>("fopen");
  if (g_active != nullptr && std::string_view(path) == "/etc/ieee1284.conf") {
    errno = ENOENT;
    return nullptr;
  }
  return next(path, mode);
}

extern "C" int ioperm(unsigned long from, unsigned long num, int turnOn) noexcept {
  static auto* next = marlby::test::Next<int(unsigned long, unsigned long, int)>("ioperm");
  if (g_active != nullptr) {
    return marlby::test::Fail(EPERM);
  }
  return next(from, num, turnOn);
}
