// The link layer's CPU cost per port access, and its number of accesses per block and per
// command exchange, against the cheapest device that keeps the handshake.
//
// Each operation is measured twice: run by the link layer, and as the same accesses made by
// straight-line code through the same port interface. The difference is what the link layer
// itself costs per access, beyond the device and the call into it.
#include <benchmark/benchmark.h>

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

const Operation kBlock{PrepareBlock, [](IdealPort& p) { p.StartBlocks(1); }, LinkSendBlock};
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

// The same accesses as the link layer makes against the ideal device, made by straight-line
// code: what the device and the calls into it cost without any link-layer logic.
void DriveByte(PortAccess* p, std::uint8_t value) {
  p->Write(0x378, value);
  benchmark::DoNotOptimize(p->Read(0x379));
  p->Write(0x37A, 0x05);
  benchmark::DoNotOptimize(p->Read(0x379));
  p->Write(0x37A, 0x04);
}

void DriveNibble(PortAccess* p) {
  benchmark::DoNotOptimize(p->Read(0x379));
  p->Write(0x37A, 0x05);
  benchmark::DoNotOptimize(p->Read(0x379));
  benchmark::DoNotOptimize(p->Read(0x379));
  p->Write(0x37A, 0x04);
}

std::uint64_t DriveBlock(PortAccess* p) {
  benchmark::DoNotOptimize(p->Read(0x379));
  for (std::size_t i = 0; i < kBlockSize; ++i)
    DriveByte(p, g_linkBlock.bytes[i ^ 3]);
  return 1 + 5 * kBlockSize;
}

std::uint64_t DriveExchange(PortAccess* p) {
  benchmark::DoNotOptimize(p->Read(0x379));
  const auto* packet = reinterpret_cast<const std::uint8_t*>(&g_commandPacket);
  for (std::size_t i = 0; i < kCommandPacketSize; ++i)
    DriveByte(p, packet[i]);
  benchmark::DoNotOptimize(p->Read(0x379));
  for (int i = 0; i < 8; ++i)
    DriveNibble(p);
  return 1 + 5 * kCommandPacketSize + 1 + 8 * 5;
}

void DeviceOnly(benchmark::State& state, const Operation& op, std::uint64_t (*drive)(PortAccess*)) {
  IdealPort port;
  op.prepare();
  PortAccess* volatile target = &port;  // keep the calls virtual, as the link layer's are
  std::uint64_t accesses = 0;
  for (auto _ : state) {
    op.start(port);
    accesses = drive(target);
  }
  SetCounters(state, static_cast<double>(accesses));
}

void BM_SendBlock_LinkLayer(benchmark::State& state) {
  RunLinkLayer(state, kBlock);
}
void BM_SendBlock_DeviceOnly(benchmark::State& state) {
  DeviceOnly(state, kBlock, DriveBlock);
}
void BM_Exchange_LinkLayer(benchmark::State& state) {
  RunLinkLayer(state, kExchange);
}
void BM_Exchange_DeviceOnly(benchmark::State& state) {
  DeviceOnly(state, kExchange, DriveExchange);
}

BENCHMARK(BM_SendBlock_LinkLayer);
BENCHMARK(BM_SendBlock_DeviceOnly);
BENCHMARK(BM_Exchange_LinkLayer);
BENCHMARK(BM_Exchange_DeviceOnly);

}  // namespace
