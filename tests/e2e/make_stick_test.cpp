// scripts/make-stick.sh on small images made here with mtools: its usage,
// what it refuses, and the layout of the stick it makes out of a floppy
// (booting it is tests/qemu/'s part).
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/run_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Scratch;

struct Result {
    int status;
    std::string out, err;
};

// Runs a shell command in dir, with MTOOLS_SKIP_CHECK set.
Result Shell(const Scratch& dir, const std::string& command)
{
    std::string line = "cd '" + dir.Path() + "' && MTOOLS_SKIP_CHECK=1 " + command + " > out.txt 2> err.txt";
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, dir.ReadText("out.txt"), dir.ReadText("err.txt")};
}

std::string MakeStick(const std::string& args)
{
    std::string dosDir = fs::path(ZORNAVEX_COM).parent_path().string();
    return "DOS_DIR='" + dosDir + "' sh '" + std::string(SOURCE_DIR) + "/scripts/make-stick.sh' " + args;
}

// A 1.44 MB floppy with a FAT12 file system from mformat and the files named
// (each holding its own name); boot, when not empty, is written over the boot
// sector's code from offset 0x3E.
void MakeFloppy(const Scratch& dir, const std::string& name, const std::vector<std::string>& files,
                const std::vector<uint8_t>& boot = {})
{
    ASSERT_EQ(Shell(dir, "truncate -s 1474560 " + name + " && mformat -i " + name + " -f 1440 -v DOSDISK ::").status, 0);
    for (const std::string& f : files) {
        dir.WriteText("file", f == "CONFIG.SYS" ? "FILES=20\r\nSHELL=A:\\COMMAND.COM /P\r\n" : f);
        ASSERT_EQ(Shell(dir, "mcopy -i " + name + " file ::" + f).status, 0) << f;
    }
    if (boot.empty()) return;
    std::vector<uint8_t> image = dir.Read(name);
    std::copy(boot.begin(), boot.end(), image.begin() + 0x3E);
    dir.Write(name, image);
}

uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--) v = v << 8 | b[at + i];
    return v;
}

// The start of a FreeDOS boot sector's code, in its two ways of choosing the
// drive to load from: the BPB's unless it is 0xFF (then the BIOS's DL), or
// always the BPB's (its "mov [drive],dl" overwritten with NOPs after STI).
const std::vector<uint8_t> kDriveFromBpbUnlessFf = {0xFA, 0xFC, 0x31, 0xC0, 0xFB, 0x80, 0x7E, 0x24,
                                                    0xFF, 0x75, 0x03, 0x88, 0x56, 0x24, 0xC7};
const std::vector<uint8_t> kDriveNoppedOut = {0xFA, 0xFC, 0x31, 0xC0, 0xFB, 0x90, 0x90, 0x90, 0xC7};

TEST(MakeStick, HelpIsItsUsageOnStandardOutputAndEndsWithZero)
{
    Scratch dir;
    Result help = Shell(dir, MakeStick("--help"));
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: sh scripts/make-stick.sh --rom ROM IMAGE [DOS-IMAGE]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--rom ROM"), std::string::npos);
    EXPECT_EQ(help.err, "");

    for (const char* bad : {"", "--rom", "--rom x.rom", "--what stick.img", "--rom x.rom a b c"}) {
        Result r = Shell(dir, MakeStick(bad));
        EXPECT_EQ(r.status, 64) << bad;
        EXPECT_EQ(r.out, "") << bad;
        EXPECT_NE(r.err.find("usage: sh scripts/make-stick.sh"), std::string::npos) << bad;
    }
}

TEST(MakeStick, RefusesAnImageThatWouldNotBootAndWritesNothing)
{
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<uint8_t> boot;
        bool partitioned;  // the floppy's file system moved into a partition of a larger image
        const char* message;
    };
    const Case cases[] = {
        {"no kernel", {"COMMAND.COM", "README.TXT"}, kDriveNoppedOut, false, "holds no DOS kernel (KERNEL.SYS, IO.SYS or IBMBIO.COM)"},
        {"no kernel in the partition", {"COMMAND.COM"}, {}, true, "the first partition of"},
        {"another DOS's floppy", {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"}, {}, false,
         "only a FreeDOS boot floppy (KERNEL.SYS) can be made to boot as a hard disk too"},
        {"a boot sector of no known make", {"KERNEL.SYS", "COMMAND.COM"}, {}, false,
         "is none whose drive make-stick knows how to set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        MakeFloppy(dir, "dos.img", c.files, c.boot);
        if (c.partitioned) {
            // A partition table whose one FAT12 entry starts at sector 63.
            std::vector<uint8_t> fat = dir.Read("dos.img");
            std::vector<uint8_t> disk(63 * 512 + fat.size(), 0);
            std::copy(fat.begin(), fat.end(), disk.begin() + 63 * 512);
            disk[446] = 0x80;
            disk[450] = 0x01;
            disk[454] = 63;
            uint32_t sectors = static_cast<uint32_t>(fat.size() / 512);
            for (int i = 0; i < 4; i++) disk[458 + i] = static_cast<uint8_t>(sectors >> (8 * i));
            disk[510] = 0x55;
            disk[511] = 0xAA;
            dir.Write("dos.img", disk);
        }
        std::vector<uint8_t> before = dir.Read("dos.img");
        dir.WriteText("my.rom", std::string(65536, '\x80'));
        Result r = Shell(dir, MakeStick("--rom my.rom stick.img dos.img"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("make-stick: ", 0), 0u) << r.err;
        EXPECT_FALSE(dir.Exists("stick.img"));
        EXPECT_EQ(dir.Read("dos.img"), before);
        // In place: the image stays as it was, and nothing is left beside it.
        r = Shell(dir, MakeStick("--rom my.rom dos.img"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(dir.Read("dos.img"), before);
        size_t left = 0;
        for (const auto& e : fs::directory_iterator(dir.Path())) left += e.path().filename().string()[0] == '.';
        EXPECT_EQ(left, 0u) << "a temporary file left beside the image";
    }
}

// Out of a floppy: sector 0 holds the floppy's BPB (two reserved sectors
// now) and a partition table whose active FAT12 partition starts at sector
// 1, where the floppy's boot code sits with the partition's BPB and told to
// take the drive from the BIOS; both views show the same files.
TEST(MakeStick, MakesAFloppyIntoAnImageThatIsAlsoAPartitionedDisk)
{
    struct Case {
        const char* name;
        const std::vector<uint8_t>& boot;
        uint8_t driveByte;                 // the partition's BPB drive number
        std::vector<uint8_t> codeAfterSti;  // the partition's code after STI
    };
    const Case cases[] = {
        {"drive from the BPB unless 0xFF", kDriveFromBpbUnlessFf, 0xFF, {0x80, 0x7E, 0x24, 0xFF}},
        {"mov [drive],dl overwritten", kDriveNoppedOut, 0x00, {0x88, 0x56, 0x24, 0xC7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        MakeFloppy(dir, "dos.img", {"KERNEL.SYS", "COMMAND.COM", "CONFIG.SYS"}, c.boot);
        dir.WriteText("my.rom", std::string(65536, '\x80'));
        Result r = Shell(dir, MakeStick("--rom my.rom stick.img dos.img"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("boots as a floppy and as a hard disk"), std::string::npos) << r.out;

        std::vector<uint8_t> s = dir.Read("stick.img");
        ASSERT_EQ(s.size(), 1474560u);
        EXPECT_EQ(Le(s, 14, 2), 2u) << "reserved sectors of the floppy's view";
        EXPECT_EQ(Le(s, 28, 4), 0u) << "hidden sectors of the floppy's view";
        EXPECT_EQ(Le(s, 510, 2), 0xAA55u);
        EXPECT_EQ(s[446], 0x80) << "active";
        EXPECT_EQ(s[450], 0x01) << "FAT12";
        EXPECT_EQ(Le(s, 454, 4), 1u) << "first sector";
        EXPECT_EQ(Le(s, 458, 4), 2879u) << "sectors";
        for (size_t i = 462; i < 510; i++) EXPECT_EQ(s[i], 0) << "the other entries are empty: byte " << i;

        const size_t p = 512;
        EXPECT_EQ(Le(s, p + 14, 2), 1u) << "reserved sectors of the partition";
        EXPECT_EQ(Le(s, p + 28, 4), 1u) << "hidden sectors of the partition";
        EXPECT_EQ(Le(s, p + 19, 2), 2879u) << "sectors of the partition";
        EXPECT_EQ(Le(s, p + 22, 2), Le(s, 22, 2)) << "sectors per FAT";
        EXPECT_EQ(Le(s, p + 510, 2), 0xAA55u);
        EXPECT_EQ(s[p + 36], c.driveByte);
        EXPECT_EQ(std::vector<uint8_t>(s.begin() + p + 0x3E, s.begin() + p + 0x42),
                  std::vector<uint8_t>(c.boot.begin(), c.boot.begin() + 4));
        EXPECT_EQ(std::vector<uint8_t>(s.begin() + p + 0x43, s.begin() + p + 0x47), c.codeAfterSti);

        Result whole = Shell(dir, "mdir -b -i stick.img ::");
        Result part = Shell(dir, "mdir -b -i stick.img@@512 ::");
        ASSERT_EQ(whole.status, 0) << whole.err;
        EXPECT_EQ(whole.out, part.out);
        for (const char* f : {"KERNEL.SYS", "COMMAND.COM", "ZORNAVEX.COM", "TALMOR.COM", "MY.ROM", "AUTOEXEC.BAT"}) {
            EXPECT_NE(whole.out.find(std::string("::/") + f + "\n"), std::string::npos) << f << " in " << whole.out;
        }
        Result config = Shell(dir, "mtype -i stick.img@@512 ::CONFIG.SYS");
        EXPECT_EQ(config.out, "FILES=20\r\nSHELL=\\COMMAND.COM /P\r\n") << "the shell on the drive DOS booted from";

        // Made again in place, the stick keeps its layout (it is a partitioned image now).
        Result again = Shell(dir, MakeStick("--rom my.rom stick.img"));
        ASSERT_EQ(again.status, 0) << again.err;
        std::vector<uint8_t> after = dir.Read("stick.img");
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + 1024, s.begin())) << "the first two sectors";
    }
}

}  // namespace
