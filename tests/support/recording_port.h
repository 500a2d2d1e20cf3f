// A fake port for the link-layer tests: status reads follow a script of runs, every access
// is logged in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/port_access.h"

namespace marlby::test {

struct Access {
  bool write;
  std::uint8_t value;
  std::uint16_t address;
  bool operator==(const Access&) const = default;
};

inline Access R(std::uint16_t address, std::uint8_t value = 0) {
  return {false, value, address};
}
inline Access W(std::uint16_t address, std::uint8_t value) {
  return {true, value, address};
}

std::string ToString(const Access& a);

// How many accesses of `log` are reads (write false) or writes of `address`.
std::size_t CountAccesses(const std::vector<Access>& log, bool write, std::uint16_t address);

// `count` status reads answering `value`.
struct StatusRun {
  std::uint8_t value;
  std::uint64_t count;
};

class RecordingPort : public PortAccess {
 public:
  // Status reads walk through the runs; after the last run its value repeats for ever.
  explicit RecordingPort(std::vector<StatusRun> script = {{0x78, 1}});

  std::uint8_t Read(std::uint16_t address) override;
  void Write(std::uint16_t address, std::uint8_t value) override;

  const std::vector<Access>& log() const { return log_; }
  std::size_t Count(bool write, std::uint16_t address) const {
    return CountAccesses(log_, write, address);
  }
  std::uint8_t LastControl() const;  // 0xFF when the control register was never written

  static constexpr std::uint8_t kDataReadValue = 0x5A;

 private:
  std::vector<StatusRun> script_;
  std::size_t run_ = 0;
  std::uint64_t usedInRun_ = 0;
  std::vector<Access> log_;
};

// Installs a port for the scope of a test and resets the link globals around it.
class ScopedPort {
 public:
  explicit ScopedPort(PortAccess& port);
  ~ScopedPort();
  ScopedPort(const ScopedPort&) = delete;
  ScopedPort& operator=(const ScopedPort&) = delete;
};

}  // namespace marlby::test
