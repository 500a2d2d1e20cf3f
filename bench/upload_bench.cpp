// A whole upload of a 256 KiB image: port accesses against the minimum, CPU time per access,
// and the memory the upload takes beyond what was in use before it (one buffer of the rounded
// image size, plus a small constant).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bench/ideal_port.h"
#include "link/port_access.h"
#include "sim/sim_linker.h"
#include "upload/upload.h"

namespace {

std::atomic<std::size_t> g_inUse{0};
std::atomic<std::size_t> g_peak{0};

void* Allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr)
    throw std::bad_alloc();
  const std::size_t now = g_inUse += malloc_usable_size(p);
  std::size_t peak = g_peak;
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void Release(void* p) {
  if (p == nullptr)
    return;
  g_inUse -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Release(p);
}

namespace {

constexpr std::uint32_t kImageSize = 256 * 1024;
constexpr std::uint32_t kBlocks = kImageSize / 1024;
// Connect (commands 5 and 4) and the two upload commands: 442 accesses each; n + 3 blocks of
// 5,121 each.
constexpr std::uint64_t kMinimumAccesses = 4 * 442 + std::uint64_t{kBlocks + 3} * 5121;

class MemoryImageFile final : public marlby::ImageFile {
 public:
  explicit MemoryImageFile(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  bool Open() override { return true; }
  std::uint64_t Length() override { return bytes_.size(); }
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size());
    if (n > 0)
      std::memcpy(buffer, bytes_.data(), n);
    return n;
  }
  void Close() override {}

 private:
  const std::vector<std::uint8_t>& bytes_;
};

std::vector<std::uint8_t> Image() {
  std::vector<std::uint8_t> image(kImageSize);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>(i * 7);
  return image;
}

void Report(benchmark::State& state, std::uint64_t accesses, std::size_t peakExtra) {
  const double perUpload = static_cast<double>(accesses) / static_cast<double>(state.iterations());
  state.counters["accesses"] = perUpload;
  state.counters["minimum"] = static_cast<double>(kMinimumAccesses);
  state.counters["time_per_access"] = benchmark::Counter(
      perUpload, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["peak_extra_bytes"] = static_cast<double>(peakExtra);
  state.counters["image_bytes"] = kImageSize;
}

void BM_Upload256K_Ideal(benchmark::State& state) {
  const std::vector<std::uint8_t> image = Image();
  marlby::bench::IdealPort port;
  LptSetPortAccess(&port);
  std::size_t peakExtra = 0;
  for (auto _ : state) {
    MemoryImageFile file(image);
    const std::size_t before = g_inUse;
    g_peak = before;
    const auto result = marlby::UploadImage(file);
    peakExtra = std::max(peakExtra, g_peak - before);
    if (result.outcome != marlby::UploadOutcome::kSent)
      state.SkipWithError("upload failed");
  }
  Report(state, port.accesses, peakExtra);
  LptSetPortAccess(nullptr);
}
BENCHMARK(BM_Upload256K_Ideal)->Unit(benchmark::kMillisecond);

void BM_Upload256K_Sim(benchmark::State& state) {
  const std::vector<std::uint8_t> image = Image();
  std::uint64_t accesses = 0;
  for (auto _ : state) {
    state.PauseTiming();
    marlby::sim::SimOptions options;
    options.recordPayload = false;
    auto sim = std::make_unique<marlby::sim::SimLinker>(options);
    LptSetPortAccess(sim.get());
    MemoryImageFile file(image);
    state.ResumeTiming();
    const auto result = marlby::UploadImage(file);
    if (result.outcome != marlby::UploadOutcome::kSent)
      state.SkipWithError("upload failed");
    state.PauseTiming();
    const auto& c = sim->Counts();
    accesses += c.dataReads + c.statusReads + c.controlWrites + c.dataWrites + c.stray;
    LptSetPortAccess(nullptr);
    sim.reset();
    state.ResumeTiming();
  }
  Report(state, accesses, 0);
}
BENCHMARK(BM_Upload256K_Sim)->Unit(benchmark::kMillisecond);

}  // namespace
