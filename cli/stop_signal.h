// Ctrl-C during a transfer: the signal only raises a flag; the port decorator below turns it
// into an exception at the next port access, so the link layer is left between two accesses
// and the front end can put the control register at rest and release the port.
#pragma once

#include <cstdint>

#include "link/port_access.h"

namespace marlby::cli {

void InstallStopSignals();  // SIGINT and SIGTERM
bool StopRequested();

class StoppablePort final : public PortAccess {
 public:
  explicit StoppablePort(PortAccess& inner) : inner_(inner) {}
  std::uint8_t Read(std::uint16_t address) override;
  void Write(std::uint16_t address, std::uint8_t value) override;

 private:
  PortAccess& inner_;
};

}  // namespace marlby::cli
