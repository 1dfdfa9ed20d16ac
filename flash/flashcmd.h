// The second EC's flash commands. Every command and parameter byte goes to
// port 0x6C through sendcmd6C; only image bytes go to port 0x68.
#pragma once

#include <cstdint>

const uint8_t kUnit0 = 0;
const uint8_t kUnit1 = 1;

// Reads ports 0x60, 0x62 and 0x68 ten times, 1 ms after each read.
void DrainPorts();
void EnterFlashMode();
void EraseFlash(uint8_t bUnit);
// Starts a data phase at the unit's first address, or at 0x000400 for unit 0
// when the signature area goes last (bSignatureLast, /m).
void StartProgram(uint8_t bUnit, uint8_t bSignatureLast);
// Starts the data phase of the 1024 signature bytes.
void StartSignature();
// Starts a read phase from the unit's first address.
void StartRead(uint8_t bUnit);
void LeaveFlashMode();
// Opens the LPC decode window for special ROM types.
void OpenLpcWindow();
