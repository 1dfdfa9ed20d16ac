// Trace files to send with a report: a name ending in .gz gives the same
// trace gzip-compressed, on both builds; the check a run makes of the old
// trace before it replaces it reads it a piece at a time, either form.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/run_support.h"

namespace {

using e2e::Build;
using e2e::RunResult;
using e2e::Scratch;
using json = nlohmann::json;

// Runs the flasher with a machine description that names a trace file, then judges that file from
// outside through zlib. The first tests run one case with a plain and with a compressed trace and
// compare the texts; the later ones plant an old file under the trace's name and see whether the
// run replaces it or stops. Gzip makes the planted files and Gunzip reads what a run wrote. An
// exit line in the text is the sign that the run reached its end.
const e2e::Program kZornavex = {ZORNAVEX_BIN, ZORNAVEX_COM, DOSRUN_BIN};

// Compresses in memory with a single deflate call, so the whole output has to fit in the buffer
// sized beforehand.
std::string Gzip(const std::string& text)
{
    // compressBound allows for the zlib wrapper of 6 bytes; gzip's header and trailer take 18, and
    // the extra 32 cover the difference.
    uLongf size = compressBound(static_cast<uLong>(text.size())) + 32;
    std::string out(size, '\0');
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);  // 16: the gzip wrapper
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END means that all input was taken and the trailer written; a buffer too small
    // would give Z_OK.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the unused zero bytes, which would otherwise follow the gzip trailer.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The text of a gzip-compressed file; "" with a failure when it is not one.
std::string Gunzip(const std::string& path)
{
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) {
        ADD_FAILURE() << "cannot open " << path;
        return "";
    }
    // gzread hands an uncompressed file through unchanged, so without this check a plain trace
    // under a .gz name would pass.
    EXPECT_EQ(gzdirect(f), 0) << path << " is not gzip-compressed";
    std::string text;
    char buf[65536];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    // The loop ends on 0, the end of the data, and on -1, an error; this tells them apart.
    EXPECT_EQ(n, 0) << "a read error in " << path;
    gzclose(f);
    return text;
}

// Puts the sample under the name rom.bin, which the tests pass as the ROM argument. Both ends are
// binary, as the image is not text.
void CopySample(const Scratch& dir)
{
    std::ifstream in(std::string(SOURCE_DIR) + "/samples/sample.rom", std::ios::binary);
    std::string rom((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    dir.WriteText("rom.bin", rom);
}

// Runs one build with no comparison against the other. For DOS the program started is dosrun, and
// the .COM file goes before the flasher's own arguments.
RunResult RunAlone(Build build, const Scratch& dir, const std::vector<std::string>& args, const json& machine)
{
    if (build == Build::kHost) return e2e::RunProgram(dir, ZORNAVEX_BIN, args, machine);
    std::vector<std::string> dosArgs = {ZORNAVEX_COM};
    dosArgs.insert(dosArgs.end(), args.begin(), args.end());
    return e2e::RunProgram(dir, DOSRUN_BIN, dosArgs, machine);
}

class CompressedTrace : public ::testing::TestWithParam<Build> {};

INSTANTIATE_TEST_SUITE_P(Builds, CompressedTrace, ::testing::Values(Build::kHost, Build::kDos),
                         [](const auto& info) { return e2e::BuildName(info.param); });

// A flash that fails once and is retried, and a declined question: the
// trace's every kind of line, plain and compressed, the same bytes.
TEST_P(CompressedTrace, IsThePlainTraceGzipped)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        json machine;
    };
    const Case cases[] = {
        {"retried flash", {"rom.bin", "/p"}, {{"faults", {{"bad_attempts", 1}}}}},
        {"declined", {"rom.bin", "/p"}, {{"chip_code", 0x8A}, {"keys", "n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two folders, so that neither run meets a file the other left behind.
        Scratch plainDir, packedDir;
        CopySample(plainDir);
        CopySample(packedDir);
        // The two descriptions differ in the trace's name alone; any other difference could change
        // the trace's lines.
        json plainMachine = c.machine, packedMachine = c.machine;
        plainMachine["trace"] = "plain.trace";
        packedMachine["trace"] = "packed.trace.gz";
        RunResult plain = RunAlone(GetParam(), plainDir, c.args, plainMachine);
        RunResult packed = RunAlone(GetParam(), packedDir, c.args, packedMachine);
        EXPECT_EQ(packed.status, plain.status) << packed.err;
        EXPECT_EQ(packed.err, plain.err);
        std::string text = plainDir.ReadText("plain.trace");
        // Without this, two traces that both broke off early could still compare equal.
        ASSERT_NE(text.find(" exit "), std::string::npos) << text.substr(0, 200);
        std::string bytes = packedDir.ReadText("packed.trace.gz");
        ASSERT_GE(bytes.size(), 2u);
        EXPECT_EQ(bytes.substr(0, 2), "\x1F\x8B") << "the gzip magic";
        // For a plain trace of 40000 bytes, the compressed one must stay below 10000.
        EXPECT_LT(bytes.size() * 4, text.size()) << "compressed to less than a quarter";
        EXPECT_EQ(Gunzip(packedDir.PathOf("packed.trace.gz")), text);
    }
}

// The DOS build's compressed trace is the host build's, byte for byte (run
// as every both-builds case is, the DOS run held to the host run's files).
TEST(CompressedTraceOnDos, IsTheHostBuildsByteForByte)
{
    Scratch dir;
    CopySample(dir);
    RunResult run = e2e::RunOn(Build::kDos, dir, kZornavex, {"rom.bin", "/p"},
                               {{"trace", "run.trace.gz"}, {"faults", {{"bad_attempts", 1}}}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(Gunzip(dir.PathOf("run.trace.gz")).find(" exit 0"), std::string::npos);
}

// ---- the check of the old trace ---------------------------------------------

TEST(OldTrace, EitherFormIsReplacedWhenItIsATraceAndLeftWhenItIsNot)
{
    const std::string goodLines = "0 in 0064 1D\n12 out 0066 95\n";
    std::string manyGood;
    // Each line is 25 bytes, so this makes 1,000,000 bytes of valid trace.
    for (int i = 0; i < 40000; i++) manyGood += "123456 in 0066 08 *30001\n";
    // Deflate shrinks by at most about 1032 to 1, so the full stream is over 900 bytes and 300 of
    // them end in its middle.
    const std::string cutShort = Gzip(manyGood).substr(0, 300);
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        bool replaced;
    };
    // The content decides, not the name: a plain trace under .gz and a compressed one under a
    // plain name are both replaced. The long cases have their one bad line at the very end, so a
    // check of the beginning alone would miss it. The ROM bytes carry an explicit length because
    // they contain a zero.
    const Case cases[] = {
        {"a compressed trace", "old.trace.gz", Gzip(goodLines), true},
        {"a compressed trace cut short by a kill", "old.trace.gz", cutShort, true},
        {"a plain trace under a .gz name", "old.trace.gz", goodLines, true},
        {"an empty file under a .gz name", "old.trace.gz", "", true},
        {"compressed notes", "old.trace.gz", Gzip(goodLines + "README\n"), false},
        {"a ROM under a .gz name", "old.trace.gz", std::string("\xA5\xA5\x00\x85", 4), false},
        {"a compressed trace under a plain name", "old.trace", Gzip(goodLines), true},
        {"a long trace whose last line is none", "old.trace", manyGood + "see 13 out\n", false},
        {"a long compressed one", "old.trace.gz", Gzip(manyGood + "see 13 out\n"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        CopySample(dir);
        dir.WriteText(c.file, c.bytes);
        RunResult run = e2e::RunProgram(dir, ZORNAVEX_BIN, {"rom.bin", "/p"}, {{"trace", c.file}});
        if (c.replaced) {
            EXPECT_EQ(run.status, 0) << run.err;
            std::string now = dir.ReadText(c.file);
            EXPECT_NE(now, c.bytes);
            // Whether the new trace is compressed follows from the name: in "old.trace.gz", 12
            // characters, ".gz" is at 9 = 12 - 3; in "old.trace" it is not found.
            bool compressed = std::string(c.file).size() > 3 && std::string(c.file).rfind(".gz") == std::string(c.file).size() - 3;
            EXPECT_NE((compressed ? Gunzip(dir.PathOf(c.file)) : now).find(" exit 0"), std::string::npos);
        } else {
            EXPECT_EQ(run.status, 78);
            EXPECT_NE(run.err.find(std::string(c.file) + " is not a trace, so it is left as it is"), std::string::npos)
                << run.err;
            EXPECT_EQ(dir.ReadText(c.file), c.bytes);
        }
    }
}

// The peak resident memory of a host run, in KiB.
long PeakKib(const Scratch& dir, const json& machine)
{
    // The child is started here by hand, so that wait4 can report the usage of this one process;
    // the machine file and NOTEBOOK have to be set up here too.
    dir.WriteText("notebook.json", machine.dump());
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.Path().c_str()) != 0) _exit(120);
        setenv("NOTEBOOK", "notebook.json", 1);
        // These names are relative, so the chdir has to come first for the output to land in the
        // scratch folder.
        if (!std::freopen("/dev/null", "rb", stdin) || !std::freopen("out.txt", "wb", stdout) ||
            !std::freopen("err.txt", "wb", stderr)) {
            _exit(122);
        }
        execl(ZORNAVEX_BIN, ZORNAVEX_BIN, "rom.bin", "/p", static_cast<char*>(nullptr));
        // Reached when execl fails. _exit leaves the test program's copied stdio buffers and exit
        // handlers alone.
        _exit(121);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir.ReadText("err.txt");
    // Linux gives ru_maxrss in KiB.
    return usage.ru_maxrss;
}

TEST(OldTrace, AHundredMegabytesOfItAreCheckedInLittleMemory)
{
    Scratch dir;
    CopySample(dir);
    // Measured before the big file exists, as the baseline for the same run.
    long without = PeakKib(dir, {{"trace", "run.trace"}});
    // A failed run's trace: megabytes of the same polls.
    {
        std::ofstream old(dir.PathOf("run.trace"), std::ios::binary);
        std::string block;
        for (int i = 0; i < 4096; i++) block += "1234567890 in 0066 08 *30001\n";
        // A block is 4096 lines of 29 bytes, 118784 bytes, so 883 of them are written to pass 100
        // MiB. The stream closes with the scope, before the next run reads the file.
        for (size_t written = 0; written < 100u << 20; written += block.size()) old << block;
    }
    long with = PeakKib(dir, {{"trace", "run.trace"}});
    // Reading the old trace whole would add about 100 MiB; 16 MiB leaves room for buffers and
    // noise.
    EXPECT_LT(with - without, 16 * 1024) << "KiB more with a 100 MiB old trace than with none: " << with << " against "
                                         << without;
}

}  // namespace
