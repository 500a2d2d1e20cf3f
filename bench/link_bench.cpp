// The link layer's CPU cost per port access, and its number of accesses per block and per
// command exchange, against the cheapest device that keeps the handshake.
//
// Each operation is measured twice: run by the link layer, and replayed from a recording of
// the same accesses through the same port interface. The difference is what the link layer
// itself costs per access, beyond the device and the call into it.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/ideal_port.h"
#include "link/frames.h"
#include "link/operations.h"
#include "link/port_access.h"

namespace {

using marlby::bench::IdealPort;

struct Access {
  bool write;
  std::uint16_t address;
  std::uint8_t value;
};

// Records the accesses of one operation on the way to the ideal device.
class Recorder final : public PortAccess {
 public:
  explicit Recorder(PortAccess& inner) : inner_(inner) {}
  std::uint8_t Read(std::uint16_t address) override {
    accesses.push_back({false, address, 0});
    return inner_.Read(address);
  }
  void Write(std::uint16_t address, std::uint8_t value) override {
    accesses.push_back({true, address, value});
    inner_.Write(address, value);
  }
  std::vector<Access> accesses;

 private:
  PortAccess& inner_;
};

struct Operation {
  void (*prepare)();
  void (*start)(IdealPort&);
  int (*run)();
};

void PrepareBlock() {
  for (std::size_t i = 0; i < kBlockSize; ++i)
    g_linkBlock.bytes[i] = static_cast<std::uint8_t>(i);
}
void PrepareCommand() {
  LinkSetCommand(0, 4, 0);
}

const Operation kBlock{PrepareBlock, [](IdealPort& p) { p.StartBlock(); }, LinkSendBlock};
const Operation kExchange{PrepareCommand, [](IdealPort& p) { p.StartPacket(); }, LinkExchange};

void SetCounters(benchmark::State& state, double accessesPerOp) {
  state.counters["accesses"] = accessesPerOp;
  // Seconds per access (shown with an SI prefix: "2.1n" is 2.1 ns).
  state.counters["time_per_access"] = benchmark::Counter(
      accessesPerOp, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void RunLinkLayer(benchmark::State& state, const Operation& op) {
  IdealPort port;
  LptSetPortAccess(&port);
  op.prepare();
  for (auto _ : state) {
    op.start(port);
    if (op.run() != 1)
      state.SkipWithError("the ideal device refused");
  }
  SetCounters(state, static_cast<double>(port.accesses) / static_cast<double>(state.iterations()));
  LptSetPortAccess(nullptr);
}

void ReplayAccesses(benchmark::State& state, const Operation& op) {
  IdealPort port;
  Recorder recorder(port);
  LptSetPortAccess(&recorder);
  op.prepare();
  op.start(port);
  op.run();
  LptSetPortAccess(nullptr);
  const std::vector<Access> accesses = recorder.accesses;

  PortAccess* volatile target = &port;  // keep the calls virtual, as the link layer's are
  for (auto _ : state) {
    op.start(port);
    PortAccess* p = target;
    for (const Access& a : accesses) {
      if (a.write) {
        p->Write(a.address, a.value);
      } else {
        benchmark::DoNotOptimize(p->Read(a.address));
      }
    }
  }
  SetCounters(state, static_cast<double>(accesses.size()));
}

void BM_SendBlock_LinkLayer(benchmark::State& state) {
  RunLinkLayer(state, kBlock);
}
void BM_SendBlock_ReplayOnly(benchmark::State& state) {
  ReplayAccesses(state, kBlock);
}
void BM_Exchange_LinkLayer(benchmark::State& state) {
  RunLinkLayer(state, kExchange);
}
void BM_Exchange_ReplayOnly(benchmark::State& state) {
  ReplayAccesses(state, kExchange);
}

BENCHMARK(BM_SendBlock_LinkLayer);
BENCHMARK(BM_SendBlock_ReplayOnly);
BENCHMARK(BM_Exchange_LinkLayer);
BENCHMARK(BM_Exchange_ReplayOnly);

}  // namespace
