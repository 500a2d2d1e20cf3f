#include "cli/options.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#include "cli/exit_codes.h"

namespace marlby::cli {

namespace {

std::string SimHelp() {
  std::string text = "Simulated linker behaviours for --sim=BEHAVIOUR:\n";
  for (const sim::SimBehaviourInfo& b : sim::SimBehaviours()) {
    std::string usage(b.usage);
    usage.resize(std::max<std::size_t>(usage.size() + 1, 26), ' ');
    text += "  " + usage + std::string(b.description) + "\n";
  }
  return text;
}

constexpr const char* kExamples =
    "Examples:\n"
    "  marlby game.gba                      upload through the first parallel port found\n"
    "  marlby --port parport1 game.gba      upload through /dev/parport1\n"
    "  sudo marlby --io 0x3010 game.gba     direct port I/O on a PCI card at 0x3010\n"
    "  marlby --sim --dump ram.bin game.gba try it on the simulated linker\n"
    "  marlby --sim=slow-ack:50 --trace t.txt game.gba\n"
    "                                       a slow simulated linker, every port access traced\n";

bool ParseBase(const std::string& text, std::uint16_t& base) {
  try {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used, 0);
    if (used != text.size() || value > 0xFFFD) {
      return false;
    }
    base = static_cast<std::uint16_t>(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
  CLI::App app{
      "Uploads a program image to the handheld's work RAM at 0x02000000 through the linker "
      "cable on a parallel port.\nSwitch the handheld on while holding SELECT and START, then "
      "run marlby.",
      "marlby"};
  app.set_version_flag("--version", std::string("marlby ") + MARLBY_VERSION);
  app.footer(std::string("\n") + kExamples + "\n" + SimHelp() + "\n" + kExitCodeHelp);

  std::string portName;
  std::string ioText;
  std::string simText;
  auto* port = app.add_option("--port", portName,
                              "Linux parallel-port device, e.g. parport0 (default: the first "
                              "port found)")
                   ->option_text("NAME");
  auto* io = app.add_option("--io", ioText,
                            "direct x86 port I/O at base ADDR, e.g. 0x378 or 0x3010 (needs root "
                            "on Linux)")
                 ->option_text("ADDR");
  auto* simFlag = app.add_flag("--sim", simText,
                               "the simulated linker instead of a cable; --sim=BEHAVIOUR picks "
                               "a behaviour (listed below)")
                      ->option_text("[=BEHAVIOUR]");
  app.add_option(
         "--trace", options.tracePath,
         "write every port access to FILE, one line each (large: waits are traced try by try)")
      ->option_text("FILE");
  auto* dump = app.add_option("--dump", options.dumpPath,
                              "with --sim: write what the handheld holds from 0x02000000 "
                              "after the upload to FILE")
                   ->option_text("FILE");
  app.add_flag("-q,--quiet", options.quiet, "print nothing but errors");
  app.add_option("IMAGE", options.image, "the program image to upload (any file)")->required();
  port->excludes(io)->excludes(simFlag);
  io->excludes(simFlag);
  dump->needs(simFlag);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "marlby: " << e.what() << " (see marlby --help)\n";
    return kExitUsage;
  }

  if (simFlag->count() > 0) {
    if (simText == "true") {
      simText = "ready";  // what CLI11 stores for a bare --sim
    }
    std::string error;
    const auto parsed = sim::ParseSimBehaviour(simText, &error);
    if (!parsed) {
      std::cerr << "marlby: --sim: " << error << " (see marlby --help)\n";
      return kExitUsage;
    }
    options.portKind = PortKind::kSim;
    options.sim = *parsed;
    options.sim.recordPayload = false;  // the memory model is what gets checked
  } else if (io->count() > 0) {
    if (!ParseBase(ioText, options.ioBase)) {
      std::cerr << "marlby: --io: '" << ioText
                << "' is not a port base address (give one like 0x378 or 0x3010)\n";
      return kExitUsage;
    }
    options.portKind = PortKind::kDirect;
  } else {
    options.portKind = PortKind::kDevice;
    options.portName = portName;
  }
  return std::nullopt;
}

}  // namespace marlby::cli
