#include "link/port.h"

#include "link/lpt_registers.h"
#include "link/port_access.h"

std::uint32_t g_lptBase = 0x378;

namespace {

// Stands in until a real port is installed: every line reads high, as with no cable, so
// every handshake runs into its counted time-out instead of touching a null pointer.
class NoPort final : public PortAccess {
 public:
  std::uint8_t Read(std::uint16_t) override { return 0xFF; }
  void Write(std::uint16_t, std::uint8_t) override {}
};

NoPort g_noPort;
PortAccess* g_port = &g_noPort;

}  // namespace

void LptSetPortAccess(PortAccess* port) {
  g_port = port != nullptr ? port : &g_noPort;
}
PortAccess& LptPort() {
  return *g_port;
}

void LptDelay(std::uint32_t count) {
  LptRegisters::Current().Delay(count);
}
int LptWaitIdleLong() {
  return LptRegisters::Current().WaitIdleLong();
}
int LptWaitIdleFast() {
  return LptRegisters::Current().WaitIdleFast();
}
int LptWaitIdle() {
  return LptRegisters::Current().WaitIdle();
}
int LptWaitAck() {
  return LptRegisters::Current().WaitAck();
}
int LptWriteByte(std::uint8_t value) {
  return LptRegisters::Current().WriteByte(value);
}
int LptReadByte(std::uint8_t* out) {
  return LptRegisters::Current().ReadByte(out);
}
