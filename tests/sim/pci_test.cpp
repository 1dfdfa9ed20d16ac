// PCI configuration mechanism #1 and the LPC bridge's registers 0x80 to
// 0x87 that the machine file keeps.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tests/sim/device_fixture.h"

namespace device_test {
namespace {

// Selects a PCI register by writing its address to 0xCF8 and moves data through the four ports
// from 0xCFC. The bridge's eight registers start out with eight different bytes, so one that lands
// in the wrong place is noticed. The fixture boots with them before each test, and the
// absent-address cases build on it to show that they stay untouched.
constexpr std::array<uint8_t, 8> kLpc = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

class PciConfig : public DeviceTest {
protected:
    void SetUp() override
    {
        sim::Machine m;
        m.pci.lpcBridge = kLpc;
        Boot(m);
    }
    // Reads the four data ports singly, lowest first. The caller must have written the address to
    // 0xCF8 before.
    std::array<uint8_t, 4> Window()
    {
        std::array<uint8_t, 4> a{};
        for (int i = 0; i < 4; i++) a[i] = Nb().In(static_cast<uint16_t>(0xCFC + i));
        return a;
    }
};

TEST_F(PciConfig, BridgeRegistersReadThroughTheDataWindow)
{
    Nb().OutD(0xCF8, 0x8000F800);
    // Register 0 holds the vendor 0x8086 and then the device 0x3A16, each low byte first.
    EXPECT_EQ(Window(), (std::array<uint8_t, 4>{0x86, 0x80, 0x16, 0x3A}));
    Nb().OutD(0xCF8, 0x8000F880);
    EXPECT_EQ(Window(), (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0x44}));
    // The low two address bits do not select a byte: the data port offset does.
    Nb().OutD(0xCF8, 0x8000F887);
    // 0x87 is rounded down to 0x84 for the window, yet the address port below still reads back
    // 0x87.
    EXPECT_EQ(Window(), (std::array<uint8_t, 4>{0x55, 0x66, 0x77, 0x88}));
    std::array<uint8_t, 4> address{};
    for (int i = 0; i < 4; i++) address[i] = Nb().In(static_cast<uint16_t>(0xCF8 + i));
    EXPECT_EQ(address, (std::array<uint8_t, 4>{0x87, 0xF8, 0x00, 0x80}));
}

TEST_F(PciConfig, WordAndDwordWritesReachTheBytesTheirPortNames)
{
    Nb().OutD(0xCF8, 0x8000F884);
    // 0xCFE is offset 2 in the window, so with 0x84 selected the low byte 0xEF goes to 0x86 and
    // 0xBE to 0x87.
    Nb().OutW(0xCFE, 0xBEEF);
    EXPECT_EQ(Nb().Pci().Lpc(), (std::array<uint8_t, 8>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xEF, 0xBE}));
    Nb().OutW(0xCFC, 0x3321);
    Nb().OutD(0xCF8, 0x8000F880);
    Nb().OutD(0xCFC, 0xFFFF0000);
    std::array<uint8_t, 8> want = {0x00, 0x00, 0xFF, 0xFF, 0x21, 0x33, 0xEF, 0xBE};
    EXPECT_EQ(Nb().Pci().Lpc(), want);
    EXPECT_EQ(Nb().Snapshot().pci.lpcBridge, want);
}

// Each address differs from the bridge's 0x8000F880 in one part. Device 31 gives 31 << 11 =
// 0xF800, so device 30 gives 0xF000.
struct AbsentCase {
    const char* name;
    uint32_t address;
};

class PciAbsent : public PciConfig, public ::testing::WithParamInterface<AbsentCase> {};

TEST_P(PciAbsent, ReadsAllOnesAndTakesNoWrite)
{
    Nb().OutD(0xCF8, GetParam().address);
    // No byte of kLpc is zero, so a write that got through would show.
    Nb().OutD(0xCFC, 0x00000000);
    Nb().OutW(0xCFC, 0x0000);
    EXPECT_EQ(Window(), (std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Nb().Pci().Lpc(), kLpc);
}

INSTANTIATE_TEST_SUITE_P(Addresses, PciAbsent,
                         ::testing::Values(AbsentCase{"enable_bit_clear", 0x0000F880},
                                           AbsentCase{"function_1", 0x8000F980},
                                           AbsentCase{"device_30", 0x8000F080}, AbsentCase{"bus_1", 0x8001F880}),
                         [](const ::testing::TestParamInfo<AbsentCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace device_test
