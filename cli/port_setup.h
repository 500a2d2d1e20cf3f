// Opens the port that the options name: a parallel-port device, direct port I/O or the
// simulated linker.
#pragma once

#include <memory>
#include <string>

#include "cli/options.h"
#include "link/port_access.h"
#include "sim/sim_linker.h"

namespace marlby::cli {

struct OpenedPort {
  std::unique_ptr<PortAccess> port;
  sim::SimLinker* sim = nullptr;  // set when `port` is the simulated linker
  std::string where;              // for messages: "/dev/parport0", "I/O port 0x378", ...
};

// Throws PortError when the port cannot be had.
OpenedPort OpenPort(const Options& options);

}  // namespace marlby::cli
