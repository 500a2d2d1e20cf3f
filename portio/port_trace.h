// A decorator over any port that writes every access to a text stream, one per line:
//   R 379 78      a read of 0x379 that returned 0x78
//   W 37A 05      a write of 0x05 to 0x37A
//   R 379 80 *5000000   the same access, 5,000,000 times in a row
//   # text        a comment, e.g. where an operation begins
// Addresses are those the link layer used. Output is buffered; identical consecutive accesses
// are held back and written once with their count.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "link/port_access.h"

namespace marlby {

class PortTrace final : public PortAccess {
 public:
  // Does not own `inner` or `out`; `out` must stay open until the trace is flushed.
  PortTrace(PortAccess& inner, std::FILE* out);
  ~PortTrace() override;
  PortTrace(const PortTrace&) = delete;
  PortTrace& operator=(const PortTrace&) = delete;

  std::uint8_t Read(std::uint16_t address) override;
  void Write(std::uint16_t address, std::uint8_t value) override;

  void Comment(std::string_view text);
  // Writes everything held back; false when the stream reported an error at any point.
  bool Flush();

 private:
  struct Line {
    char kind;
    std::uint16_t address;
    std::uint8_t value;
    bool operator==(const Line&) const = default;
  };

  void Record(Line line) {
    if (count_ != 0 && line == last_) {
      ++count_;
      return;
    }
    EmitPending();
    last_ = line;
    count_ = 1;
  }
  void EmitPending();
  void Append(const char* text, std::size_t length);
  void Drain();

  PortAccess& inner_;
  std::FILE* out_;
  Line last_{};
  std::uint64_t count_ = 0;
  bool failed_ = false;
  std::size_t used_ = 0;
  char buffer_[1 << 16];
};

}  // namespace marlby
