// The flasher's run in this process, where a test can reach into it while
// it runs: here to break the ROM file's disk between the scan and the load.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "controllers/ports.h"
#include "flash/passes.h"
#include "flasher/driver.h"
#include "flasher/options.h"
#include "image/rom.h"
#include "platform/host/host.h"
#include "tests/support/notebook_fixture.h"
#include "tests/support/scratch_dir.h"

namespace {

const testing_support::ResetsOnBoot kResets{ResetRunOptions, ResetImage, ResetPasses, ResetPorts};

class Driver : public testing_support::NotebookTest {};

TEST_F(Driver, ReadThatFailsWhileTheBanksLoadEndsAsAFileThatIsNotCorrect)
{
    testing_support::ScratchDir dir;
    std::string rom(65536, '\x11');
    rom.replace(0x100, 22, "VER:1.00.06$PRJ:OTHER$");
    dir.WriteText("rom.bin", rom);

    // The project question comes after the scan and before the load: the disk goes bad while it waits.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    Nb().SetKeySource([&] {
        dup2(fds[0], host::DescriptorOf(::Driver.fpRom));
        return 'y';
    });
    std::string path = dir.PathOf("rom.bin");
    std::vector<char*> argv = {const_cast<char*>("ZORNAVEX"), path.data(), const_cast<char*>("/p"), nullptr};
    EXPECT_EQ(RunFlasher(3, argv.data()), kExitRomRefused);
    close(fds[0]);
    close(fds[1]);

    EXPECT_EQ(Cells(4, 13, 25), "ROM file is not correct !");
    EXPECT_EQ(Attr(4, 13) & 0x0F, 12);
    EXPECT_TRUE(WrittenTo(0x68).empty()) << "nothing of it was flashed";
    std::vector<uint32_t> commands = WrittenTo(0x6C);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 0xDCu), 0) << "flash mode never entered";
    // The keyboard interface that was switched off for the flash work is on again.
    std::vector<uint32_t> kbc = WrittenTo(0x64);
    ASSERT_FALSE(kbc.empty());
    EXPECT_EQ(kbc.back(), 0xAEu);
    EXPECT_TRUE(Nb().KbcDevice().GetState().keyboardInterface);
    EXPECT_EQ(Nb().PicMaster().Mask() & 0x02, 0) << "IRQ1 open again";
    EXPECT_EQ(Nb().heap.LiveBlocks(), 0u);
}

}  // namespace
