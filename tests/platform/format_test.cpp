// The formatter behind ConWrite and StdPrint, conversion by conversion.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/format.h"

namespace {

// Runs FormatText through two variadic helpers and compares the bytes it leaves with exact text.
// Fmt uses a buffer of 256 bytes, ample for the conversion table, and on each call also checks
// that the returned length matches the terminated string. FmtInto claims a smaller size than its
// buffer really has, so that cutting and stray writes can be seen.
std::string Fmt(const char* szFormat, ...)
{
    char ab[256];
    va_list args;
    va_start(args, szFormat);
    uint16_t wLength = FormatText(ab, sizeof ab, szFormat, args);
    va_end(args);
    EXPECT_EQ(wLength, std::strlen(ab)) << szFormat;
    return std::string(ab, wLength);
}

// Returns the whole 64-byte buffer, not just the text, so a caller can inspect the bytes beyond
// wSize. wSize must not exceed 64.
std::string FmtInto(uint16_t wSize, uint16_t* pwLength, const char* szFormat, ...)
{
    char ab[64];
    // Bytes the formatter leaves alone stay '#', which marks where writing stopped.
    std::memset(ab, '#', sizeof ab);
    va_list args;
    va_start(args, szFormat);
    *pwLength = FormatText(ab, wSize, szFormat, args);
    va_end(args);
    // The explicit length keeps zero bytes, which would otherwise end the string early.
    return std::string(ab, sizeof ab);
}

TEST(FormatText, Conversions)
{
    // 16-bit arguments are promoted to int when passed through the ellipsis, so %d must print them
    // with their own sign and value.
    const int16_t iNegative = -5;
    const uint16_t wCount = 30001;
    // The %ld, %lu and %lX rows pass 32-bit values, whatever the size of long on the host. Width
    // is a minimum and counts the sign: %05d turns -42 into -0042, while %-8ld prints the nine
    // digits of 123456789 uncut.
    const struct {
        std::string got;
        const char* want;
    } cases[] = {
        {Fmt("plain text"), "plain text"},
        {Fmt("%s", "abc"), "abc"},
        {Fmt("[%s]", ""), "[]"},
        {Fmt("%s|%s", "QR85", "18"), "QR85|18"},
        {Fmt("Project:%s\r\n", "ABC"), "Project:ABC\r\n"},
        {Fmt("%s", "\xE9\x80\xFF"), "\xE9\x80\xFF"},
        {Fmt("%d", 0), "0"},
        {Fmt("%d", 42), "42"},
        {Fmt("%d", -42), "-42"},
        {Fmt("%d", iNegative), "-5"},
        {Fmt("%d", wCount), "30001"},
        {Fmt("%d", 65535), "65535"},
        {Fmt("%d", -32768), "-32768"},
        {Fmt("%05d", -42), "-0042"},
        {Fmt("[%4d]", 7), "[   7]"},
        {Fmt("[%-4d]", 7), "[7   ]"},
        {Fmt("%ld", int32_t{131072}), "131072"},
        {Fmt("%ld", int32_t{2000000000}), "2000000000"},
        {Fmt("%ld", int32_t{-1}), "-1"},
        {Fmt("%ld", INT32_MIN), "-2147483648"},
        {Fmt("%ld", INT32_MAX), "2147483647"},
        {Fmt("[%-ld]", int32_t{65536}), "[65536]"},
        {Fmt("[%-ld]", int32_t{-65536}), "[-65536]"},
        {Fmt("[%-8ld]", int32_t{1234}), "[1234    ]"},
        {Fmt("[%-8ld]", int32_t{-1234}), "[-1234   ]"},
        {Fmt("[%-8ld]", int32_t{12345678}), "[12345678]"},
        {Fmt("[%-8ld]", int32_t{123456789}), "[123456789]"},
        {Fmt("[%8ld]", int32_t{1234}), "[    1234]"},
        {Fmt("%04X", 0x1A), "001A"},
        {Fmt("%04X", 0), "0000"},
        {Fmt("%04X", 0xBEEF), "BEEF"},
        {Fmt("%04X", 0x12345), "12345"},
        {Fmt("%02X", 5), "05"},
        {Fmt("%X", 0xABC), "ABC"},
        {Fmt("%x", 0xABC), "abc"},
        {Fmt("%lX", uint32_t{0xDEADBEEF}), "DEADBEEF"},
        {Fmt("%lu", uint32_t{4000000000u}), "4000000000"},
        {Fmt("%u", 65535u), "65535"},
        {Fmt("%c%c", 'O', 'K'), "OK"},
        {Fmt("%%"), "%"},
        {Fmt("100%%"), "100%"},
        {Fmt("%d%%", 50), "50%"},
        {Fmt("%s: %d, %ld, %04X", "mix", -1, int32_t{70000}, 0xF), "mix: -1, 70000, 000F"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
    }
}

TEST(FormatText, CutsToTheBufferAndAlwaysTerminates)
{
    uint16_t wLength = 0;
    // A size of 4 leaves room for three characters and the terminator. The length returned is the
    // 3 stored, not the 6 the full text would need.
    std::string ab = FmtInto(4, &wLength, "abcdef");
    EXPECT_EQ(wLength, 3);
    EXPECT_EQ(ab.substr(0, 4), std::string("abc\0", 4));
    EXPECT_EQ(ab[4], '#') << "wrote past the buffer";

    ab = FmtInto(6, &wLength, "%ld", int32_t{-123456789});
    // "-123456789" is cut after five characters; the sixth byte is the terminator and the seventh
    // is still '#'.
    EXPECT_EQ(wLength, 5);
    EXPECT_EQ(ab.substr(0, 7), std::string("-1234\0#", 7));

    // The smallest size tried: the single byte goes to the terminator and no text fits.
    ab = FmtInto(1, &wLength, "%s", "x");
    EXPECT_EQ(wLength, 0);
    EXPECT_EQ(ab.substr(0, 2), std::string("\0#", 2));
}

}  // namespace
