// The Pc on a notebook's BIOS of the test's own, with no run harness around
// it and no BIOS attached to the host backend: the program's services, its
// standard output and the stop signal all reach the BIOS it was given.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dosrun/pc.h"
#include "sim/bios.h"
#include "sim/machine.h"

namespace {

std::vector<uint8_t> Fixture(const std::string& name)
{
    std::string path = FIXTURE_DIR;
    path += "/" + name + ".COM";
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps the program's standard output as the BIOS hands it out.
class Kept : public sim::Outside {
public:
    void StdOut(const char* pb, size_t length) override { out.append(pb, length); }
    std::string out;
};

TEST(PcOnItsBios, TheProgramsOutputAndStatusGoThroughTheBiosItWasGiven)
{
    std::vector<uint8_t> image = Fixture("TAIL");
    ASSERT_FALSE(image.empty());
    Kept kept;
    sim::Bios bios(sim::Machine{}, {}, &kept);
    dosrun::Pc pc(bios, image, "TAIL.COM", " hello");
    EXPECT_EQ(pc.Run(), 6) << pc.Message();
    EXPECT_EQ(kept.out, " hello");
    const sim::Screen& screen = bios.notebook.screen;
    std::string row;
    for (int c = 1; c <= 6; c++) row += static_cast<char>(screen.At(c, 1).ch);
    EXPECT_EQ(row, " hello");
}

TEST(PcOnItsBios, AStopNotedOnItsBiosEndsAProgramThatMakesNoServiceCall)
{
    // FAULTS with "i" spins without a port access or a service.
    sim::Bios bios(sim::Machine{}, {});
    dosrun::Pc pc(bios, Fixture("FAULTS"), "FAULTS.COM", " i");
    bios.NoteSignal(SIGTERM);
    try {
        pc.Run();
        FAIL() << "the run was not stopped";
    } catch (const sim::Interrupted& e) {
        EXPECT_EQ(e.signal, SIGTERM);
    }
}

}  // namespace
