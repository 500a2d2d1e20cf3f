// A fake Linux parallel-port stack under the real libieee1284: the kernel's port list in
// /proc/sys/dev/parport, the ppdev device nodes /dev/parportN with their ioctls, and the
// port hardware with its line inversions, ending in line levels at the connector.
//
// It works by interposition: this file defines open, close, ioctl, stat, __xstat, opendir,
// fopen and ioperm in the test executable, which the dynamic linker prefers to the C
// library's for libieee1284's calls (and ahead of the sanitizer runtime's, which stays
// behind them). Everything that is not the fake goes on to the next definition. It is
// active only while a FakeParportSystem exists; then raw port I/O is refused (ioperm fails,
// /dev/port is not accessible) and /etc/ieee1284.conf reads as absent, as on a plain
// system without root.
//
// What the kernel and the hardware do is followed where the back end depends on it:
//   - PPRSTATUS returns the PC status register: the Busy line inverted into bit 7;
//   - PPWCONTROL takes the PC control register and writes bits 0..3 only (bit 5 turns the
//     data lines around first); nStrobe, nAutoFd and nSelectIn drive their lines inverted;
//   - PPRDATA/PPWDATA are the data register; the peripheral sees data lines only while the
//     host drives them (forward);
//   - every register ioctl needs a claim; closing a claimed handle releases it;
//   - a claim after PPEXCL is refused with ENXIO while another driver is registered.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace marlby::test {

// Line levels, 1 = high. Status: bits 3..7 are nFault, Select, PError, nAck, Busy, as in the
// PC register but without its inversion. Control: bits 0..3 are nStrobe, nAutoFd, nInit,
// nSelectIn.
inline constexpr std::uint8_t kLineBusy = 0x80;
inline constexpr std::uint8_t kLineNAck = 0x40;
inline constexpr std::uint8_t kLinePError = 0x20;
inline constexpr std::uint8_t kLineSelect = 0x10;
inline constexpr std::uint8_t kLineNFault = 0x08;
inline constexpr std::uint8_t kLineNStrobe = 0x01;
inline constexpr std::uint8_t kLineNAutoFd = 0x02;
inline constexpr std::uint8_t kLineNInit = 0x04;
inline constexpr std::uint8_t kLineNSelectIn = 0x08;

// The far end of the cable.
class FakePeripheral {
 public:
  virtual ~FakePeripheral() = default;
  // Levels of the status lines in bits 3..7; bits 0..2 are what the port reads where it has
  // no line. Called once per status register read.
  virtual std::uint8_t StatusLines() = 0;
  virtual void DataLines(std::uint8_t levels) = 0;     // the host drove the data lines
  virtual void ControlLines(std::uint8_t levels) = 0;  // bits 0..3, after every control write
  virtual void DataRead() {}                           // the host read the data register
};

struct FakePortSetup {
  unsigned number = 0;       // the kernel's parport<number>, served at /dev/parport<number>
  bool deviceNode = true;    // false: listed by the kernel, but ppdev has no node for it
  int openErrno = 0;         // every open of the node fails with this errno
  int claimErrno = 0;        // every PPCLAIM fails with this errno
  bool otherDriver = false;  // another driver (lp) is registered on the port
  unsigned modes = 0x13;     // PPGETMODES: PCSPP | TRISTATE | COMPAT
  bool reversed = false;     // the data lines start turned around, as a previous user left them
};

struct PpCall {
  unsigned long request;
  unsigned value;  // the byte moved, or the argument of PPDATADIR
  bool operator==(const PpCall&) const = default;
};

struct FakePortState {
  FakePortSetup setup;
  FakePeripheral* peripheral = nullptr;  // null: nothing plugged in, every line floats high
  int readErrno = 0;                     // register reads fail with this errno once set

  std::uint8_t data = 0;     // data register
  std::uint8_t control = 0;  // control register, bits 0..3
  bool forward = true;

  int openHandles = 0;
  bool claimed = false;
  bool claimedExclusively = false;
  int claims = 0;
  std::vector<PpCall> registerCalls;      // PPRSTATUS, PPRDATA, PPWDATA, PPWCONTROL, PPDATADIR
  std::vector<unsigned long> strayCalls;  // ioctls a back end has no business making
};

class FakeParportSystem {
 public:
  // No ports: the kernel has no parport driver loaded, so /proc/sys/dev/parport is absent.
  // Only one may exist at a time.
  explicit FakeParportSystem(std::vector<FakePortSetup> ports);
  ~FakeParportSystem();
  FakeParportSystem(const FakeParportSystem&) = delete;
  FakeParportSystem& operator=(const FakeParportSystem&) = delete;

  FakePortState& Port(unsigned number);
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace marlby::test
