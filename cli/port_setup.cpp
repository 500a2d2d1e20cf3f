#include "cli/port_setup.h"

#include <cstdio>

#include "portio/direct_port.h"
#include "portio/port_error.h"
#ifdef MARLBY_HAVE_IEEE1284
#include "portio/ieee1284_port.h"
#endif

namespace marlby::cli {

namespace {

OpenedPort OpenDevice(const Options& options) {
#ifdef MARLBY_HAVE_IEEE1284
  auto device = Ieee1284Port::Open(options.portName);
  OpenedPort opened;
  opened.where = device->device();
  opened.port = std::move(device);
  return opened;
#else
  static_cast<void>(options);
  throw PortError(PortErrorKind::kUnsupported,
                  "parallel-port devices are not supported on this system: use --io 0x378 "
                  "for direct port I/O");
#endif
}

OpenedPort OpenDirect(const Options& options) {
  OpenedPort opened;
  opened.port = DirectPort::Open(options.ioBase);
  char where[32];
  std::snprintf(where, sizeof where, "I/O port 0x%X", options.ioBase);
  opened.where = where;
  return opened;
}

OpenedPort OpenSim(const Options& options) {
  auto sim = std::make_unique<sim::SimLinker>(options.sim);
  OpenedPort opened;
  opened.sim = sim.get();
  opened.where = "the simulated linker (" + sim::SimBehaviourText(options.sim) + ")";
  opened.port = std::move(sim);
  return opened;
}

}  // namespace

OpenedPort OpenPort(const Options& options) {
  switch (options.portKind) {
    case PortKind::kSim:
      return OpenSim(options);
    case PortKind::kDirect:
      return OpenDirect(options);
    case PortKind::kDevice:
      break;
  }
  return OpenDevice(options);
}

}  // namespace marlby::cli
