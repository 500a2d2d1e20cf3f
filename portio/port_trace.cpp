#include "portio/port_trace.h"

#include <algorithm>
#include <cstring>

namespace marlby {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

char* PutHex(char* p, unsigned value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    *p++ = kHex[(value >> shift) & 0xF];
  }
  return p;
}

char* PutDecimal(char* p, std::uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) {
    *p++ = digits[--n];
  }
  return p;
}

}  // namespace

PortTrace::PortTrace(PortAccess& inner, std::FILE* out) : inner_(inner), out_(out) {}

PortTrace::~PortTrace() {
  Flush();
}

std::uint8_t PortTrace::Read(std::uint16_t address) {
  const std::uint8_t value = inner_.Read(address);
  Record({'R', address, value});
  return value;
}

void PortTrace::Write(std::uint16_t address, std::uint8_t value) {
  inner_.Write(address, value);
  Record({'W', address, value});
}

void PortTrace::Comment(std::string_view text) {
  EmitPending();
  Append("# ", 2);
  Append(text.data(), text.size());
  Append("\n", 1);
}

bool PortTrace::Flush() {
  EmitPending();
  Drain();
  if (std::fflush(out_) != 0) {
    failed_ = true;
  }
  return !failed_;
}

void PortTrace::EmitPending() {
  if (count_ == 0) {
    return;
  }
  // Longest line: kind, address, value, " *" and a 20-digit count, newline.
  constexpr std::size_t kLongestLine = 1 + 1 + 4 + 1 + 2 + 2 + 20 + 1;
  if (sizeof buffer_ - used_ < kLongestLine) {
    Drain();
  }
  char* const start = buffer_ + used_;
  char* p = start;
  *p++ = last_.kind;
  *p++ = ' ';
  p = PutHex(p, last_.address, last_.address > 0xFFF ? 4 : 3);
  *p++ = ' ';
  *p++ = kHex[last_.value >> 4];
  *p++ = kHex[last_.value & 0xF];
  if (count_ > 1) {
    *p++ = ' ';
    *p++ = '*';
    p = PutDecimal(p, count_);
  }
  *p++ = '\n';
  used_ += static_cast<std::size_t>(p - start);
  count_ = 0;
}

void PortTrace::Append(const char* text, std::size_t length) {
  while (length > 0) {
    if (used_ == sizeof buffer_) {
      Drain();
    }
    const std::size_t n = std::min(length, sizeof buffer_ - used_);
    std::memcpy(buffer_ + used_, text, n);
    used_ += n;
    text += n;
    length -= n;
  }
}

void PortTrace::Drain() {
  if (used_ != 0 && std::fwrite(buffer_, 1, used_, out_) != used_) {
    failed_ = true;
  }
  used_ = 0;
}

}  // namespace marlby
