#include "cli/stop_signal.h"

#include <csignal>

#include "portio/port_error.h"

namespace marlby::cli {

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void OnStopSignal(int) {
  g_stop = 1;
}

[[noreturn]] void ThrowStopped() {
  throw PortError(PortErrorKind::kInterrupted, "interrupted");
}

}  // namespace

void InstallStopSignals() {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
}

bool StopRequested() {
  return g_stop != 0;
}

std::uint8_t StoppablePort::Read(std::uint16_t address) {
  if (g_stop != 0) {
    ThrowStopped();
  }
  return inner_.Read(address);
}

void StoppablePort::Write(std::uint16_t address, std::uint8_t value) {
  if (g_stop != 0) {
    ThrowStopped();
  }
  inner_.Write(address, value);
}

}  // namespace marlby::cli
