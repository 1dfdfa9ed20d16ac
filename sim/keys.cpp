/*
 * Reduces a character to its key's unshifted one, then derives the scan code from its place in a
 * keyboard row.
 */
#include "sim/keys.h"

#include <cctype>
#include <cstring>

namespace sim {

uint8_t ScanCodeOf(uint8_t c)
{
    // Set 1 make codes of a US keyboard, by row.
    static const char* const kRows[] = {
        "\x1B", "1234567890-=", "\b", "\tqwertyuiop[]", "\r", "asdfghjkl;'`", "\\zxcvbnm,./", " ",
    };
    static const uint8_t kFirst[] = {0x01, 0x02, 0x0E, 0x0F, 0x1C, 0x1E, 0x2B, 0x39};
    static const char kShifted[] = "!@#$%^&*()_+{}:\"~|<>?";
    static const char kPlain[] = "1234567890-=[];'`\\,./";

    uint8_t ch = static_cast<uint8_t>(std::tolower(c));
    if (c == '\n') ch = '\r';
    // '?' becomes '/', at index 10 of the row starting at 0x2B, giving 0x35. The zero tests matter
    // because strchr also matches the terminating null.
    if (const char* s = std::strchr(kShifted, c); s && c != 0) ch = static_cast<uint8_t>(kPlain[s - kShifted]);
    for (size_t r = 0; r < sizeof kFirst; r++) {
        const char* p = std::strchr(kRows[r], ch);
        if (p && ch != 0) return static_cast<uint8_t>(kFirst[r] + (p - kRows[r]));
    }
    return 0;
}

}  // namespace sim
