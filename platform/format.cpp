/*
 * Expands a printf-like format string into a caller's buffer of fixed size, without allocating.
 * FormatText walks the format once, parsing flags, width and 'l' before the conversion letter
 * picks the argument to fetch. Numbers become digits in a small scratch array through Digits, then
 * join strings and characters in PutPadded. All output ends in Put, which alone decides what still
 * fits.
 */
#include "platform/format.h"

namespace {

struct Out {
    char* ab;
    uint16_t wSize;
    uint16_t wLength;
};

void Put(Out& out, char c)
{
    // One byte stays free for the terminator. The length below goes on counting characters that
    // were dropped, which is how FormatText detects a cut; it stops at 0xFFFF rather than wrap to
    // 0.
    if (out.wLength + 1 < out.wSize) {
        out.ab[out.wLength] = c;
    }
    if (out.wLength < 0xFFFF) {
        out.wLength++;
    }
}

void PutPadded(Out& out, const char* pb, uint16_t wLength, int16_t iWidth, bool bLeft, char cPad)
{
    // Taken before the sign is split off, so the width includes it: -42 in "%05d" gets a fill of 2
    // and gives "-0042".
    int16_t iFill = iWidth > wLength ? iWidth - wLength : 0;
    // A zero pad goes behind the sign.
    if (cPad == '0' && wLength > 0 && pb[0] == '-') {
        Put(out, '-');
        pb++;
        wLength--;
    }
    if (!bLeft) {
        for (; iFill > 0; iFill--) Put(out, cPad);
    }
    for (uint16_t i = 0; i < wLength; i++) Put(out, pb[i]);
    // Right-justified text has used up iFill by now, so this pads only left-justified text.
    for (; iFill > 0; iFill--) Put(out, ' ');
}

// Writes the digits of lValue in base wBase into the end of ab; returns the
// index of the first digit.
uint16_t Digits(char* ab, uint16_t wEnd, uint32_t lValue, uint16_t wBase, bool bUpper)
{
    const char* szDigits = bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    uint16_t i = wEnd;
    // Runs at least once, so that 0 yields "0".
    do {
        ab[--i] = szDigits[lValue % wBase];
        lValue /= wBase;
    } while (lValue != 0);
    return i;
}

}  // namespace

uint16_t FormatText(char* ab, uint16_t wSize, const char* szFormat, va_list args)
{
    Out out = {ab, wSize, 0};
    for (const char* p = szFormat; *p != 0; p++) {
        if (*p != '%') {
            Put(out, *p);
            continue;
        }
        p++;
        bool bLeft = false;
        char cPad = ' ';
        for (;; p++) {
            if (*p == '-') {
                bLeft = true;
            } else if (*p == '0') {
                cPad = '0';
            } else {
                break;
            }
        }
        int16_t iWidth = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            // Further digits are skipped once the width reaches 1000, which keeps it at 9999 or
            // less, within int16_t.
            if (iWidth < 1000) iWidth = static_cast<int16_t>(iWidth * 10 + (*p - '0'));
        }
        bool bLong = false;
        if (*p == 'l') {
            bLong = true;
            p++;
        }
        // Zeros behind a left-justified number would change its value.
        if (bLeft) cPad = ' ';

        // Holds the longest case, "-2147483648" with 11 characters; no terminator is stored.
        char abNum[12];
        switch (*p) {
        case 's': {
            const char* sz = va_arg(args, const char*);
            if (sz == nullptr) sz = "(null)";
            uint16_t wLength = 0;
            while (sz[wLength] != 0) wLength++;
            PutPadded(out, sz, wLength, iWidth, bLeft, ' ');
            break;
        }
        case 'c': {
            char c = static_cast<char>(va_arg(args, int));
            PutPadded(out, &c, 1, iWidth, bLeft, ' ');
            break;
        }
        case 'd':
        case 'i': {
            int32_t lValue = bLong ? va_arg(args, int32_t) : va_arg(args, int);
            // Negated as unsigned, since -2147483648 has no positive int32_t.
            uint32_t lMagnitude = lValue < 0 ? 0u - static_cast<uint32_t>(lValue) : static_cast<uint32_t>(lValue);
            uint16_t i = Digits(abNum, sizeof abNum, lMagnitude, 10, false);
            if (lValue < 0) abNum[--i] = '-';
            PutPadded(out, abNum + i, static_cast<uint16_t>(sizeof abNum - i), iWidth, bLeft, cPad);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uint32_t lValue = bLong ? va_arg(args, uint32_t) : static_cast<uint32_t>(va_arg(args, unsigned int));
            uint16_t wBase = *p == 'u' ? 10 : 16;
            uint16_t i = Digits(abNum, sizeof abNum, lValue, wBase, *p == 'X');
            PutPadded(out, abNum + i, static_cast<uint16_t>(sizeof abNum - i), iWidth, bLeft, cPad);
            break;
        }
        case '%':
            Put(out, '%');
            break;
        case 0:
            // Steps back so that the loop's p++ lands on the terminator, not past it.
            p--;  // a lone '%' at the end
            break;
        default:
            Put(out, '%');
            Put(out, *p);
            break;
        }
    }
    if (wSize > 0) {
        ab[out.wLength < wSize ? out.wLength : wSize - 1] = 0;
    }
    return out.wLength < wSize ? out.wLength : static_cast<uint16_t>(wSize - 1);
}
