// Byte transfer over the PC parallel port: the register model, the counted waits and the two
// byte handshakes. Time is counted in port reads, never in clock time.
#pragma once

#include <cstdint>

extern std::uint32_t g_lptBase;

inline constexpr std::uint16_t kLptData = 0;
inline constexpr std::uint16_t kLptStatus = 1;
inline constexpr std::uint16_t kLptControl = 2;

// The only values ever written to the control register.
inline constexpr std::uint8_t kControlRest = 0x04;
inline constexpr std::uint8_t kControlStrobe = 0x05;
inline constexpr std::uint8_t kControlReset = 0x00;

inline constexpr std::uint32_t kWaitLongLimit = 5'000'000;
inline constexpr std::uint32_t kWaitShortLimit = 600'000;

// Spends `count` reads of the data register.
void LptDelay(std::uint32_t count);

// Each wait returns 1 once status bit 7 shows the awaited value, 0 after its limit of tries.
int LptWaitIdleLong();  // bit 7 = 0, one delay read per failed try, writes 0x04 on time-out
int LptWaitIdleFast();  // bit 7 = 0, no delay, no write on time-out
int LptWaitIdle();      // bit 7 = 0, two delay reads per failed try, writes 0x04 on time-out
int LptWaitAck();       // bit 7 = 1, two delay reads per failed try, writes 0x04 on time-out

int LptWriteByte(std::uint8_t value);
int LptReadByte(std::uint8_t* out);
