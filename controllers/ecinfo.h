// What the flasher asks the two ECs, and the power requests it sends.
#pragma once

#include <cstdint>

// Main EC RAM addresses.
const uint8_t kEcAddrPower = 0x10;     // bit 0: AC adapter plugged in
const uint8_t kEcAddrChipCode = 0xDE;
const uint8_t kAcAdapterBit = 0x01;

// At most this many characters of a second-EC text reply are kept; the
// buffer needs one byte more for the terminating zero.
const int16_t kECTextChars = 16;

// ACPI EC read command 0x80 at the given address.
int16_t ReadECByte(uint8_t bAddress);
// 1 when the main EC reports the AC adapter plugged in; 0 when it reports it
// unplugged or its answer could not be had (one of the read's waits ran out).
int16_t IsAcAdapterIn();
// The second EC's project name and firmware version into szText.
void GetProjectName(uint8_t* szText);
void GetECVersion(uint8_t* szText);
// Two characters, 0x30 + each half of the chip code, at pbChip; no terminator.
void GetChipCode(uint8_t* pbChip);
void SendColdBoot();
void SendShutdown();
