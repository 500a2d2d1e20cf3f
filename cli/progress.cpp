#include "cli/progress.h"

#include <cmath>

#include "portio/port_trace.h"

namespace marlby::cli {

namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 24;
}  // namespace

std::string FormatRate(double bytesPerSecond) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024.0);
  return text;
}

std::string FormatDuration(double seconds) {
  const auto total = static_cast<long long>(std::llround(std::max(seconds, 0.0)));
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  return text;
}

ProgressReporter::ProgressReporter(Settings settings) : settings_(std::move(settings)) {}

void ProgressReporter::OnStep(UploadStep step) {
  if (settings_.trace != nullptr) {
    settings_.trace->Comment(UploadStepName(step));
  }
  if (settings_.quiet) {
    return;
  }
  if (step == UploadStep::kConnect) {
    std::fprintf(settings_.out, "Connecting through %s ...\n", settings_.where.c_str());
  }
}

void ProgressReporter::OnImageLoaded(const std::uint8_t* image, std::uint32_t size) {
  transferStart_ = Clock::now();
  if (settings_.keepImage) {
    image_.assign(image, image + size);
  }
  if (settings_.quiet) {
    return;
  }
  const std::uint32_t blocks = size / 1024;
  if (settings_.terminal) {
    Draw(0, blocks);
  } else {
    std::fprintf(settings_.out, "Sending %u block%s (%u bytes) to 0x02000000 ...\n", blocks,
                 blocks == 1 ? "" : "s", size);
  }
}

void ProgressReporter::OnPayloadBlockSent(std::uint32_t sent, std::uint32_t total) {
  if (settings_.quiet || !settings_.terminal) {
    return;
  }
  const auto now = Clock::now();
  if (sent == total || now - lastDraw_ >= kRedrawInterval) {
    Draw(sent, total);
  }
}

void ProgressReporter::Draw(std::uint32_t sent, std::uint32_t total) {
  lastDraw_ = Clock::now();
  const double seconds = TransferSeconds();
  const double bytes = 1024.0 * sent;
  const double rate = seconds > 0 ? bytes / seconds : 0;
  const double left = rate > 0 ? (1024.0 * (total - sent)) / rate : 0;
  const int filled = total == 0 ? kBarWidth : static_cast<int>(kBarWidth * (double(sent) / total));
  char bar[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; ++i)
    bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = '\0';
  std::fprintf(settings_.out, "\r[%s] %u/%u blocks  %.0f/%.0f bytes  %s  %s left\x1b[K", bar, sent,
               total, bytes, 1024.0 * total, FormatRate(rate).c_str(),
               FormatDuration(left).c_str());
  std::fflush(settings_.out);
  barShown_ = true;
}

void ProgressReporter::EndLine() {
  if (barShown_) {
    std::fputc('\n', settings_.out);
    barShown_ = false;
  }
}

double ProgressReporter::TransferSeconds() const {
  return std::chrono::duration<double>(Clock::now() - transferStart_).count();
}

}  // namespace marlby::cli
