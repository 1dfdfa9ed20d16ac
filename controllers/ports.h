// Byte handshakes with the main EC, the second EC and the keyboard
// controller. Each primitive has its own bound, its own pause between polls
// and its own behaviour at the bound.
#pragma once

#include <cstdint>

#include "platform/ecports.h"  // the channels' ports and status bits

// Bounds.
const uint16_t kCountedPolls = 30000;  // polls without pause, then one more
const uint16_t kPacedPolls = 20000;    // polls with a 1 ms pause, then one more
const int32_t kImageByteSeconds = 15;  // an image byte waits longer than this: time-out
const uint16_t kObfEmptyGroups = 15;   // groups of polls of OBFEmpty...
const uint16_t kObfEmptyGroupPolls = 10000;  // ...each this long, with a 1 ms pause

// The time-out result of senddata68.
const int16_t kSendTimeout = 2;

// What the primitives saw of the second EC. A command byte is still written
// and a flash byte still read when its wait runs out, so a pass learns here
// that one of its transfers carried nothing.
struct PortsRecord {
    uint8_t bSecondEcTimedOut;  // a wait on the second EC ran out since ResetPorts
    uint8_t bMainEcTimedOut;    // a wait on the main EC ran out since ResetPorts
};

extern PortsRecord Ports;
void ResetPorts();

// Main EC. sendcmd shows its poll count at (60, 13) while it waits.
int16_t sendcmd(uint8_t cmd);
int16_t senddata(uint8_t data);
int16_t senddataWait(uint8_t data);
int16_t readbyte();

// Second EC. senddata68 returns 0 when written and kSendTimeout, without
// writing, when the EC did not take the byte within the seconds bound.
int16_t sendcmd6C(uint8_t cmd);
int16_t senddata68(uint8_t data);
int16_t readbyte68();

// Keyboard controller. OBFEmpty returns 1 as soon as the input buffer is
// empty, 0 after about 150 s.
int16_t sendcmd64(uint8_t cmd);
int16_t OBFEmpty();
