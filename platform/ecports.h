// The notebook's controller channels as the programs reach them: a status
// and command port and a data port each, and the status bits they share.
#pragma once

#include <cstdint>

const uint16_t kMainEcCmd = 0x66;  // status (read) and command (write)
const uint16_t kMainEcData = 0x62;
const uint16_t kSecondEcCmd = 0x6C;
const uint16_t kSecondEcData = 0x68;
const uint16_t kKbcCmd = 0x64;
const uint16_t kKbcData = 0x60;

// Status bits, the same on all three channels.
const uint8_t kStatusObf = 0x01;  // a byte waits at the data port for us
const uint8_t kStatusIbf = 0x02;  // the controller has not taken the last byte yet
