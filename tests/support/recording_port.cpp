#include "tests/support/recording_port.h"

#include <cstdio>
#include <cstring>

#include "link/frames.h"
#include "link/port.h"

namespace marlby::test {

std::string ToString(const Access& a) {
  char line[16];
  std::snprintf(line, sizeof line, "%c %03X %02X", a.write ? 'W' : 'R', a.address, a.value);
  return line;
}

RecordingPort::RecordingPort(std::vector<StatusRun> script) : script_(std::move(script)) {
  log_.reserve(1 << 16);
}

std::uint8_t RecordingPort::Read(std::uint16_t address) {
  std::uint8_t value = kDataReadValue;
  if (address == g_lptBase + kLptStatus && !script_.empty()) {
    while (run_ + 1 < script_.size() && usedInRun_ >= script_[run_].count) {
      ++run_;
      usedInRun_ = 0;
    }
    value = script_[run_].value;
    ++usedInRun_;
  }
  log_.push_back(R(address, value));
  return value;
}

void RecordingPort::Write(std::uint16_t address, std::uint8_t value) {
  log_.push_back(W(address, value));
}

std::size_t CountAccesses(const std::vector<Access>& log, bool write, std::uint16_t address) {
  std::size_t n = 0;
  for (const Access& a : log) {
    n += (a.write == write && a.address == address) ? 1 : 0;
  }
  return n;
}

std::uint8_t RecordingPort::LastControl() const {
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if (it->write && it->address == g_lptBase + kLptControl) {
      return it->value;
    }
  }
  return 0xFF;
}

namespace {
void ClearLinkGlobals() {
  std::memset(&g_commandPacket, 0, sizeof g_commandPacket);
  std::memset(&g_linkBlock, 0, sizeof g_linkBlock);
  g_linkStatus = 0;
}
}  // namespace

ScopedPort::ScopedPort(PortAccess& port) {
  ClearLinkGlobals();
  LptSetPortAccess(&port);
}

ScopedPort::~ScopedPort() {
  LptSetPortAccess(nullptr);
  ClearLinkGlobals();
}

}  // namespace marlby::test
