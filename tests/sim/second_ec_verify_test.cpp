// What the second EC itself knows of an image: written whole since the erase,
// then read back whole as it was sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/notebook.h"
#include "tests/sim/device_fixture.h"

namespace device_test {
namespace {

// One unit is the span that a single erase clears here, and the tests size whole and nearly whole
// passes by it.
constexpr uint32_t kUnit = sim::SecondEc::kUnitBytes;

class SecondEcVerify : public DeviceTest {
protected:
    // Waits until the status at 0x6C no longer shows kIbf before writing, so no byte overruns one
    // still waiting. Command bytes (0x6C) and data bytes (0x68) both go through here.
    void Send(uint16_t port, uint8_t b)
    {
        while (Nb().In(0x6C) & kIbf) Nb().Delay(1);
        Nb().Out(port, b);
    }
    void Cmd(std::initializer_list<uint8_t> bytes)
    {
        for (uint8_t b : bytes) Send(0x6C, b);
    }
    void Erase(uint8_t unit) { Cmd({0x01, 0xD8, unit, 0x00, 0x00}); }
    // The pattern index runs on across units: unit 1 starts at index kUnit, not at 0 again.
    void Program(uint8_t unit, uint32_t bytes)
    {
        Cmd({0x02, 0x02, unit, 0x00, 0x00});
        for (uint32_t i = 0; i < bytes; i++) Send(0x68, PatternByte(unit * kUnit + i));
    }
    // Takes each byte only once kObf is set and drops its value, because the verdict comes from
    // ImageVerified() and not from a comparison here.
    void Read(uint8_t unit, uint32_t bytes)
    {
        Cmd({0x03, unit});
        for (uint32_t i = 0; i < bytes; i++) {
            while ((Nb().In(0x6C) & kObf) == 0) {
            }
            Nb().In(0x68);
        }
    }
    bool Verified() { return Nb().SecondEcDevice().ImageVerified(); }
};

TEST_F(SecondEcVerify, OnlyAWholeUnitReadBackAsSentSinceItsEraseCounts)
{
    BootWith(65536);
    Cmd({0xDC});
    EXPECT_FALSE(Verified()) << "nothing written";
    Erase(0);
    Program(0, kUnit);
    EXPECT_FALSE(Verified()) << "not read back";
    Read(0, kUnit - 1);
    EXPECT_FALSE(Verified()) << "the last byte was never read";
    Read(0, kUnit);
    EXPECT_TRUE(Verified());
    // No erase comes first, and the complement differs from the stored byte in all eight bits, so
    // the read-back that follows cannot match by chance.
    Cmd({0x02, 0x02, 0x00, 0x00, 0x00});
    Send(0x68, static_cast<uint8_t>(~PatternByte(0)));
    EXPECT_FALSE(Verified()) << "written again after its read";
    Read(0, kUnit);
    EXPECT_FALSE(Verified()) << "programmed over a programmed byte: it holds what was not sent";
    // Clears the byte programmed twice, so the last check can fail only for the byte left out.
    Erase(0);
    Program(0, kUnit - 1);
    Read(0, kUnit);
    EXPECT_FALSE(Verified()) << "one byte of the unit never programmed";
}

TEST_F(SecondEcVerify, EveryUnitTouchedMustVerifyAndAWrongByteSpoilsIt)
{
    sim::Faults faults;
    faults.secondEc.badAttempts = 1;
    BootWith(131072, {}, faults);
    Cmd({0xDC});
    Erase(0);
    Erase(1);
    Program(0, kUnit);  // the bad pass: one byte lands wrong
    Program(1, kUnit);
    Read(0, kUnit);
    Read(1, kUnit);
    EXPECT_FALSE(Verified());

    // Both units are erased again because programming over old contents would itself keep them
    // from verifying.
    Erase(0);
    Erase(1);
    Program(0, kUnit);
    Program(1, kUnit);
    Read(0, kUnit);
    EXPECT_FALSE(Verified()) << "unit 1 not read back yet";
    Read(1, kUnit);
    EXPECT_TRUE(Verified());
}

TEST(AdoptFirmware, TakesTheTagsAsTheFlasherReadsThem)
{
    struct Case {
        std::string bytes;  // at offset 0x200 of an erased flash
        std::string project, version;
    };
    // A version loses its leading "1.", so 1.00.07 becomes 00.07. ZX40A and 00.05 are the defaults
    // that remain when a tag is absent or does not fit. The explicit length of 10 keeps the bytes
    // behind the NUL, where the project name ends.
    const Case cases[] = {
        {"VER:1.00.07$PRJ:QX11B$", "QX11B", "00.07"},
        {"VER:2.00.01$PRJ:QX11B$", "QX11B", "00.05"},  // no "1." in front: version stays
        {"VER:1.00.07$VER:1.02.00$", "ZX40A", "02.00"},  // the last tag decides
        {std::string("PRJ:AB\0CD$", 10), "AB", "00.05"},
        {"PRJ:ABCDEFGHIJKLMNOPQRS$", "ABCDEFGHIJKLMNOP", "00.05"},  // 16 bytes at most
        {"", "ZX40A", "00.05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<uint8_t> flash(65536, 0xFF);
        std::copy(c.bytes.begin(), c.bytes.end(), flash.begin() + 0x200);
        // A new machine for each case, so a default seen below was not left by the case before.
        sim::Machine m;
        sim::AdoptFirmware(flash, m.secondEc);
        EXPECT_EQ(m.secondEc.project, c.project);
        EXPECT_EQ(m.secondEc.version, c.version);
        // Only secondEc is handed over, so the main EC keeps the chip code of a default machine.
        EXPECT_EQ(m.mainEc.chipCode, 0x87);
    }
}

}  // namespace
}  // namespace device_test
