// A look at the image path before the port is touched, so that a mistyped name does not
// first wait through a connect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace marlby::cli {

struct ImageCheck {
  bool ok = false;
  int exitCode = 0;
  std::string message;  // one line, when !ok
  std::uint64_t length = 0;
};

ImageCheck CheckImagePath(const std::string& path);

// The upload refuses images of 65,536 blocks or more; the message says why.
std::string TooLargeMessage(const std::string& path, std::uint64_t length);

}  // namespace marlby::cli
