// The host's machine services: ports, time, BIOS, files, heap blocks and the
// command interpreter, as the core sees them.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "tests/support/notebook_fixture.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Event;
using testing_support::Kind;

// Exercises the platform calls the core relies on and checks both their return values and their
// effects: port and time calls through the notebook's trace, file calls through real files on the
// host's disk. Files are named by small handles and memory by blocks, and a handle stops working
// once it is closed or committed. A file created whole reaches its final name only through
// CommitFile; discarding or closing it leaves the earlier content in place. Tests that alter
// process-wide state, such as limits, signals or the environment, put it back themselves.
class HostServices : public testing_support::NotebookTest {
protected:
    std::string PathOf(const std::string& name) const { return scratch_.PathOf(name); }
    void WriteText(const std::string& path, const std::string& text) const { scratch_.WriteText(path, text); }
    std::string ReadText(const std::string& path) const { return scratch_.ReadText(path); }

    // A member of the fixture, so each test works with its own object and its own files.
    testing_support::ScratchDir scratch_;
};

TEST_F(HostServices, PortsAndTimeGoThroughTheNotebook)
{
    OutByte(0x21, 0xBA);
    EXPECT_EQ(InByte(0x21), 0xBA);
    OutWord(0xCFC, 0xBEEF);
    OutDword(0xCF8, 0x8000F880);
    delay(100);
    BiosSetCursor(0x2B, 0x0C);
    std::vector<std::string> lines;
    for (const Event& e : Events()) lines.push_back(sim::Trace::Format(e));
    // The leading number is the notebook's time in microseconds. Each port access moves it on by
    // one, and the delay of 100 ms, logged at 4, puts the cursor event at 100004.
    EXPECT_EQ(lines, (std::vector<std::string>{"1 out 0021 BA", "2 in 0021 BA", "3 outw 0CFC BEEF", "4 outd 0CF8 8000F880",
                                               "4 delay 100", "100004 cursor 2B 0C"}));
    int32_t s = ClockSeconds();
    delay(1000);
    // A delay of exactly 1000 ms raises the whole-second count by one from whatever fraction the
    // clock stood at.
    EXPECT_EQ(ClockSeconds(), s + 1);
}

TEST_F(HostServices, ExitProgramEndsWithItsStatus)
{
    EXPECT_EQ(ExitStatusOf([] { ExitProgram(3); }), 3);
    // -1 is the helper's answer for a callable that returns without ending the program.
    EXPECT_EQ(ExitStatusOf([] {}), -1);
}

TEST_F(HostServices, FilesReadRewindAndLength)
{
    std::string path = PathOf("rom.bin");
    WriteText(path, "0123456789");
    EXPECT_EQ(OpenFileRead(PathOf("missing.bin").c_str()), kNoFile);

    HFILE h = OpenFileRead(path.c_str());
    ASSERT_NE(h, kNoFile);
    char ab[16] = {};
    EXPECT_EQ(ReadFile(h, ab, 4), 4);
    EXPECT_EQ(std::string(ab, 4), "0123");
    EXPECT_EQ(GetFileLength(h), 10);
    // Four of the ten bytes were read before the length was asked for, so six remain, although 16
    // are requested.
    EXPECT_EQ(ReadFile(h, ab, 16), 6) << "the length was learnt without moving on";
    EXPECT_EQ(std::string(ab, 6), "456789");
    EXPECT_EQ(ReadFile(h, ab, 16), 0);
    RewindFile(h);
    EXPECT_EQ(ReadFile(h, ab, 2), 2);
    EXPECT_EQ(std::string(ab, 2), "01");
    EXPECT_EQ(CloseFile(h), 1);
    EXPECT_EQ(CloseFile(h), 0) << "closed already";
    // A dead handle gives 0 from a read, just like the end of a file, but -1 from GetFileLength,
    // where 0 could be a real length.
    EXPECT_EQ(ReadFile(h, ab, 2), 0);
    EXPECT_EQ(GetFileLength(h), -1);
    EXPECT_EQ(CloseFile(kNoFile), 0);
}

TEST_F(HostServices, FilesToAndFromBlocks)
{
    std::string path = PathOf("data.bin");
    std::string text(300, '\0');
    // Each byte holds its own offset modulo 256, so a value found in the block tells which part of
    // the file it came from.
    for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>(i);
    WriteText(path, text);

    HBLOCK b = AllocBlock(256);
    ASSERT_NE(b, kNoBlock);
    FillBlock(b, 0xEE);
    HFILE h = OpenFileRead(path.c_str());
    // 250 + 7 is 257, one more than the block holds. The refused read also leaves the file
    // position at 0, which the next read depends on.
    EXPECT_EQ(ReadFileToBlock(h, b, 250, 7), 0) << "past the block's end: nothing moves";
    EXPECT_EQ(ReadFileToBlock(h, b, 16, 200), 200);
    EXPECT_EQ(PeekBlock(b, 15), 0xEE);
    EXPECT_EQ(PeekBlock(b, 16), 0x00);
    // File bytes 0 to 199 went to block offsets 16 to 215, and the 0xEE on both sides shows that
    // the read kept to that range.
    EXPECT_EQ(PeekBlock(b, 215), 199);
    EXPECT_EQ(PeekBlock(b, 216), 0xEE);
    // 200 of the 300 bytes are already used, so the last 100 go to block offsets 0 to 99.
    EXPECT_EQ(ReadFileToBlock(h, b, 0, 256), 100) << "short at the end of the file";
    CloseFile(h);

    std::string out = PathOf("ECRom.bin");
    HFILE w = CreateFileWhole(out.c_str());
    ASSERT_NE(w, kNoFile);
    PokeBlock(b, 0, 'A');
    EXPECT_EQ(WriteFileFromBlock(w, b, 0, 3), 3);
    // 255 + 2 runs past the block, so nothing is written, and the commit that follows still
    // succeeds with the three earlier bytes.
    EXPECT_EQ(WriteFileFromBlock(w, b, 255, 2), 0);
    EXPECT_EQ(CommitFile(w), 1);
    EXPECT_EQ(ReadText(out), "A\xC9\xCA");  // file bytes 201 and 202 from the last read
    FreeBlock(b);
}

// What a folder holds besides the given names.
std::vector<std::string> Others(const std::string& dir, std::initializer_list<std::string> known)
{
    // Looks at direct entries only, without going into subfolders. An empty result means no
    // working file was left behind.
    std::vector<std::string> others;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end()) others.push_back(name);
    }
    return others;
}

TEST_F(HostServices, AFileSavedWholeReplacesTheOldOneOnlyWhenCommitted)
{
    std::string out = PathOf("ECRom.bin");
    WriteText(out, "older");
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    HBLOCK b = AllocBlock(4);
    FillBlock(b, 'n');

    HFILE w = CreateFileWhole(out.c_str());
    ASSERT_NE(w, kNoFile);
    EXPECT_EQ(WriteFileFromBlock(w, b, 0, 4), 4);
    EXPECT_EQ(ReadText(out), "older") << "written aside";
    DiscardFile(w);
    EXPECT_EQ(ReadText(out), "older");
    EXPECT_EQ(Others(scratch_.Path(), {"ECRom.bin"}), std::vector<std::string>{});

    w = CreateFileWhole(out.c_str());
    EXPECT_EQ(WriteFileFromBlock(w, b, 0, 4), 4);
    EXPECT_EQ(CloseFile(w), 0) << "closing is no commit";
    EXPECT_EQ(ReadText(out), "older");

    w = CreateFileWhole(out.c_str());
    EXPECT_EQ(WriteFileFromBlock(w, b, 0, 4), 4);
    EXPECT_EQ(CommitFile(w), 1);
    EXPECT_EQ(ReadText(out), "nnnn");
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(CommitFile(w), 0) << "committed already";
    EXPECT_EQ(Others(scratch_.Path(), {"ECRom.bin"}), std::vector<std::string>{});

    // A symbolic link is replaced by the new file, never written through:
    // its target stays as it was, as on DOS, which has no links.
    fs::create_symlink("ECRom.bin", PathOf("link.bin"));
    w = CreateFileWhole(PathOf("link.bin").c_str());
    EXPECT_EQ(WriteFileFromBlock(w, b, 0, 2), 2);
    EXPECT_EQ(CommitFile(w), 1);
    EXPECT_FALSE(fs::is_symlink(PathOf("link.bin")));
    EXPECT_EQ(ReadText(PathOf("link.bin")), "nn");
    EXPECT_EQ(ReadText(out), "nnnn");
    // So is one that leads nowhere: nothing is made where it points.
    fs::create_symlink("elsewhere.bin", PathOf("dangling.bin"));
    w = CreateFileWhole(PathOf("dangling.bin").c_str());
    EXPECT_EQ(WriteFileFromBlock(w, b, 0, 2), 2);
    EXPECT_EQ(CommitFile(w), 1);
    EXPECT_FALSE(fs::is_symlink(PathOf("dangling.bin")));
    EXPECT_FALSE(fs::exists(PathOf("elsewhere.bin")));
    FreeBlock(b);
}

TEST_F(HostServices, AFileSavedWholeThatCannotBeWrittenLeavesTheOldOne)
{
    std::string out = PathOf("ECRom.bin");
    WriteText(out, "older");
    HBLOCK b = AllocBlock(4096);
    FillBlock(b, 1);
    // A disk that fills: the file may grow to 1000 bytes only.
    struct sigaction ignore {}, saved {};
    // By default this signal ends the process when a file outgrows its limit; ignored, it lets the
    // write fail with an error instead.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &saved);
    rlimit limit{}, before{};
    getrlimit(RLIMIT_FSIZE, &before);
    // Starts from the current limits so that only the soft one changes. Lowering the hard one
    // could not be undone without privileges.
    limit = before;
    limit.rlim_cur = 1000;
    setrlimit(RLIMIT_FSIZE, &limit);
    HFILE w = CreateFileWhole(out.c_str());
    ASSERT_NE(w, kNoFile);
    // The results of both writes are left unchecked, since the test rests on the commit reporting
    // the failure.
    WriteFileFromBlock(w, b, 0, 4096);
    WriteFileFromBlock(w, b, 0, 4096);
    // The result is kept until the limit and the signal are restored, because both apply to the
    // whole test process, its own output files included.
    int16_t committed = CommitFile(w);
    setrlimit(RLIMIT_FSIZE, &before);
    sigaction(SIGXFSZ, &saved, nullptr);
    EXPECT_EQ(committed, 0);
    EXPECT_EQ(ReadText(out), "older");
    EXPECT_EQ(Others(scratch_.Path(), {"ECRom.bin"}), std::vector<std::string>{});
    FreeBlock(b);
}

TEST_F(HostServices, AFileSavedWholeMustReplaceARegularFileOrNone)
{
    fs::create_directory(PathOf("folder"));
    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0666), 0);
    // A folder, a pipe and a path whose parent folder does not exist: each must be refused at
    // creation, before any data is written.
    for (const char* name : {"folder", "fifo", "no-such-folder/file"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CreateFileWhole(PathOf(name).c_str()), kNoFile);
    }
    // A device must be refused too; replacing it would put a regular file where the whole system
    // expects the device.
    EXPECT_EQ(CreateFileWhole("/dev/null"), kNoFile);
    EXPECT_TRUE(fs::is_fifo(PathOf("fifo")));
    EXPECT_EQ(Others(scratch_.Path(), {"folder", "fifo"}), std::vector<std::string>{});
    // Root may write whatever the permission bits say, so the read-only case proves something only
    // for other users.
    if (geteuid() != 0) {
        WriteText(PathOf("ro.bin"), "kept");
        fs::permissions(PathOf("ro.bin"), fs::perms::owner_read);
        // Renaming over a file needs write permission on its folder, not on the file, so a
        // read-only target has to be refused explicitly.
        EXPECT_EQ(CreateFileWhole(PathOf("ro.bin").c_str()), kNoFile);
    }
}

TEST_F(HostServices, SixteenFilesAtOnceAndAllClosedOnANewBoot)
{
    std::string path = PathOf("f");
    WriteText(path, "x");
    std::vector<HFILE> open;
    // Each open takes a handle of its own, even for the same path.
    for (int i = 0; i < 16; i++) {
        HFILE h = OpenFileRead(path.c_str());
        ASSERT_NE(h, kNoFile) << i;
        open.push_back(h);
    }
    EXPECT_EQ(OpenFileRead(path.c_str()), kNoFile);
    CloseFile(open[3]);
    // With all the others in use, the handle just freed is the one that can be given out again.
    EXPECT_EQ(OpenFileRead(path.c_str()), open[3]);

    Boot(sim::Machine{});
    HFILE h = OpenFileRead(path.c_str());
    // Handle 0 was still open before the boot, so getting it again shows that the table was
    // emptied.
    EXPECT_EQ(h, 0);
}

TEST_F(HostServices, RunProgramWaitsForTheToolThroughTheInterpreter)
{
    const char* saved = std::getenv("COMSPEC");
    // Copied because changing the environment may invalidate the pointer from getenv; afterwards
    // saved only tells whether the variable was set.
    std::string keep = saved ? saved : "";
    unsetenv("COMSPEC");
    std::string marker = PathOf("ran");
    // The short sleep makes an early return visible: the marker file would not be there yet.
    std::string command = "sleep 0.05; echo done > '" + marker + "'";
    uint64_t t0 = NowUs();
    RunProgram(command.c_str());
    EXPECT_EQ(ReadText(marker), "done\n") << "returns only when the tool has ended";
    EXPECT_EQ(NowUs(), t0) << "the notebook's clock does not run meanwhile";
    ASSERT_FALSE(Events().empty());
    EXPECT_EQ(Events().back().kind, Kind::Run);
    EXPECT_EQ(Events().back().text, command);

    // The interpreter counts as started only once it was executed, whatever its tool's result.
    WriteText(PathOf("text"), "echo hello\n");
    WriteText(PathOf("script"), "echo hello\n");
    // Executable but without a "#!" line, so the system refuses to execute it directly; a fallback
    // to a shell would wrongly count as started.
    fs::permissions(PathOf("script"), fs::perms::owner_all);
    fs::create_directory(PathOf("folder"));
    struct Case {
        std::string comspec;
        int16_t started;
    };
    for (const Case& c : {Case{PathOf("no-such-shell"), 0}, Case{PathOf("folder"), 0}, Case{PathOf("text"), 0},
                          Case{PathOf("script"), 0}, Case{"/bin/sh", 1}}) {
        SCOPED_TRACE(c.comspec);
        setenv("COMSPEC", c.comspec.c_str(), 1);
        // 127 is also what a shell reports for a command it cannot find, so the "/bin/sh" case
        // shows that a tool's own 127 is not taken for a failed start.
        EXPECT_EQ(RunProgram("exit 127"), c.started);
    }
    // Later tests in the same process see this variable, so it goes back to its old value, or to
    // being unset.
    if (saved) {
        setenv("COMSPEC", keep.c_str(), 1);
    } else {
        unsetenv("COMSPEC");
    }
}

}  // namespace
