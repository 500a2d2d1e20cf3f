// What the user sees while an upload runs: a progress bar on a terminal, plain start lines
// otherwise, trace comments at each step. Updated once per block at most, redrawn at most ten
// times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "upload/upload.h"

namespace marlby {
class PortTrace;
}

namespace marlby::cli {

class ProgressReporter final : public UploadObserver {
 public:
  struct Settings {
    std::FILE* out = stderr;
    bool quiet = false;
    bool terminal = false;
    PortTrace* trace = nullptr;  // gets a comment at each step
    bool keepImage = false;      // keep a copy of the loaded image (for verification)
    std::string where;           // the port, for the connect line
  };

  explicit ProgressReporter(Settings settings);

  void OnStep(UploadStep step) override;
  void OnImageLoaded(const std::uint8_t* image, std::uint32_t size) override;
  void OnPayloadBlockSent(std::uint32_t sent, std::uint32_t total) override;

  // Ends a bar that is on the screen, so that the next message starts on a line of its own.
  void EndLine();

  const std::vector<std::uint8_t>& image() const { return image_; }
  // Seconds from the loaded image (just before the first upload command) to now.
  double TransferSeconds() const;

 private:
  void Draw(std::uint32_t sent, std::uint32_t total);

  using Clock = std::chrono::steady_clock;
  Settings settings_;
  std::vector<std::uint8_t> image_;
  Clock::time_point transferStart_{};
  Clock::time_point lastDraw_{};
  bool barShown_ = false;
};

// "1.5 KiB/s", "301.2 KiB/s"; "0:42" for seconds.
std::string FormatRate(double bytesPerSecond);
std::string FormatDuration(double seconds);

}  // namespace marlby::cli
