// The formatter behind ConWrite and StdPrint.
//
// Conversions: %s, %c, %d, %u, %x, %X, %% with the flag '-' (left-justify),
// the flag '0' (zero-pad) and a field width; 'l' marks a 32-bit argument
// (int32_t or uint32_t, never a host long). %d and %x take 16- or 32-bit
// values promoted to int.
#pragma once

#include <cstdarg>
#include <cstdint>

// Formats into ab (wSize bytes, always zero-terminated) and returns the
// length of the text, which is cut to wSize - 1 bytes when it is longer.
uint16_t FormatText(char* ab, uint16_t wSize, const char* szFormat, va_list args);
