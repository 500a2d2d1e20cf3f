// The port back end on Linux's user-space parallel-port driver (ppdev, /dev/parportN),
// reached through libieee1284.
//
// Open claims the port exclusively for the object's whole life, so no printer driver can
// touch the lines between two handshakes; the destructor releases and closes it. Each Read
// and Write is one libieee1284 call and so one ioctl on the device, made at once.
//
// Inversion: libieee1284 reads and writes IEEE 1284 line levels, the link layer PC register
// values. They differ in status bit 7 (Busy) and control bits 0, 1 and 3 (nStrobe, nAutoFd,
// nSelectIn); this back end converts them, both ways.
//
// Control bits 4 to 7 are not passed on. ieee1284_write_control drops bits 4, 6 and 7, and on
// bit 5 it prints a warning on stdout and turns the data lines around (and the kernel's
// PPWCONTROL writes bits 0 to 3 only). The data lines are set forward once, at Open, which is
// what bit 5 = 0 in every value the link layer writes asks for; interrupts stay the driver's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "link/port_access.h"
#include "portio/port_error.h"

struct parport;

namespace marlby {

class Ieee1284Port final : public PortAccess {
 public:
  // The address at which the link layer finds the data register (its g_lptBase).
  static constexpr std::uint16_t kDefaultBase = 0x378;

  // Opens and claims the port `name` ("parport0"), or the first port the kernel lists when
  // `name` is empty. Throws PortError: kNoPort, kNoSuchPort (the message lists the ports),
  // kPermissionDenied, kBusy, kUnsupported (no ppdev, or a port without PC registers),
  // kInterrupted, kIo. Nothing stays open after a throw.
  static std::unique_ptr<Ieee1284Port> Open(std::string_view name = {},
                                            std::uint16_t base = kDefaultBase);

  ~Ieee1284Port() override;
  Ieee1284Port(const Ieee1284Port&) = delete;
  Ieee1284Port& operator=(const Ieee1284Port&) = delete;

  // `address` is base + 0 (data: read or write), base + 1 (status: read) or base + 2
  // (control: write); anything else throws std::out_of_range without touching the port. A
  // read the driver refuses (the port has gone away) throws PortError kIo.
  std::uint8_t Read(std::uint16_t address) override;
  void Write(std::uint16_t address, std::uint8_t value) override;

  const std::string& name() const { return name_; }      // "parport0"
  const std::string& device() const { return device_; }  // "/dev/parport0"
  std::uint16_t base() const { return base_; }

 private:
  Ieee1284Port(std::string_view name, std::uint16_t base);
  void Close() noexcept;
  [[noreturn]] void ReadFailed(const char* reg) const;

  std::string name_;
  std::string device_;
  std::uint16_t base_;
  parport* port_ = nullptr;
  bool claimed_ = false;
};

}  // namespace marlby
