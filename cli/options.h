// The command line of marlby.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/sim_behaviour.h"

namespace marlby::cli {

enum class PortKind { kDevice, kDirect, kSim };

struct Options {
  std::string image;
  PortKind portKind = PortKind::kDevice;
  std::string portName;          // --port; empty: the first port found
  std::uint16_t ioBase = 0x378;  // --io
  sim::SimOptions sim;           // --sim
  std::string tracePath;         // --trace
  std::string dumpPath;          // --dump
  bool quiet = false;            // -q
};

// Parses argv. On --help or --version prints and returns the exit code to end with; on a
// usage error prints one line to stderr and returns kExitUsage; otherwise returns nullopt
// and fills `options`.
std::optional<int> ParseOptions(int argc, char** argv, Options& options);

}  // namespace marlby::cli
