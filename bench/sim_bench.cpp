// The link layer's cost per port access against the simulated linker, with the access trace
// off and on: the trace must keep up with the simulator.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "link/frames.h"
#include "link/operations.h"
#include "link/port_access.h"
#include "portio/port_trace.h"
#include "sim/sim_linker.h"

namespace {

using marlby::PortTrace;
using marlby::sim::SimLinker;
using marlby::sim::SimOptions;

constexpr std::uint32_t kBlocksPerTransfer = 1024;

SimOptions Options() {
  SimOptions options;
  options.recordPayload = false;
  return options;
}

void SetCounters(benchmark::State& state, std::uint64_t accesses) {
  const double perOp = static_cast<double>(accesses) / static_cast<double>(state.iterations());
  state.counters["accesses"] = perOp;
  state.counters["time_per_access"] = benchmark::Counter(
      perOp, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::uint64_t Accesses(const SimLinker& sim) {
  const auto& c = sim.Counts();
  return c.dataReads + c.statusReads + c.controlWrites + c.dataWrites + c.stray;
}

// Announces a transfer so that the simulator takes the blocks that follow as payload.
void Announce() {
  LinkSetCommand(0, 6, kBlocksPerTransfer);
  LinkExchange();
  LinkSetBlockEntry(0, 6, 0x02000000, kBlocksPerTransfer, 0);
  LinkSendBlock();
  for (std::size_t i = 0; i < kBlockSize; ++i)
    g_linkBlock.bytes[i] = static_cast<std::uint8_t>(i);
}

void SendBlocks(benchmark::State& state, SimLinker& sim, PortAccess& port) {
  LptSetPortAccess(&port);
  std::uint32_t left = 0;
  std::uint64_t accesses = 0;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      Announce();
      left = kBlocksPerTransfer;
      sim.ClearRecord();  // count only the timed blocks' accesses from here
      state.ResumeTiming();
    }
    const std::uint64_t before = Accesses(sim);
    if (LinkSendBlock() != 1)
      state.SkipWithError("block not taken");
    accesses += Accesses(sim) - before;
    --left;
  }
  SetCounters(state, accesses);
  LptSetPortAccess(nullptr);
}

void BM_SendBlock_Sim(benchmark::State& state) {
  SimLinker sim(Options());
  SendBlocks(state, sim, sim);
}
BENCHMARK(BM_SendBlock_Sim);

void BM_SendBlock_SimTraced(benchmark::State& state) {
  SimLinker sim(Options());
  std::FILE* sink = std::fopen("/dev/null", "w");
  {
    PortTrace trace(sim, sink);
    SendBlocks(state, sim, trace);
  }
  std::fclose(sink);
}
BENCHMARK(BM_SendBlock_SimTraced);

void BM_Exchange_Sim(benchmark::State& state) {
  SimLinker sim(Options());
  LptSetPortAccess(&sim);
  LinkSetCommand(0, 4, 0);
  std::uint64_t accesses = 0;
  for (auto _ : state) {
    const std::uint64_t before = Accesses(sim);
    if (LinkExchange() != 1)
      state.SkipWithError("reply refused");
    accesses += Accesses(sim) - before;
    if (sim.Record().frames.size() > 4096) {
      state.PauseTiming();
      sim.ClearRecord();
      state.ResumeTiming();
    }
  }
  SetCounters(state, accesses);
  LptSetPortAccess(nullptr);
}
BENCHMARK(BM_Exchange_Sim);

}  // namespace
