// A trace written plain or gzip-compressed (by its name) reads back the same
// lines, also when a kill cut it short.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/trace.h"
#include "sim/trace_file.h"
#include "tests/support/scratch_dir.h"

namespace {

// Opening and reading problems are checked here, so a caller gets a test failure as well as the
// lines that were read. A cut file has to end like a normal one, with an empty Error().
std::vector<std::string> Lines(const std::string& path, bool* compressed = nullptr)
{
    sim::TraceReader reader;
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_TRUE(reader.Open(fd)) << reader.Error();
    std::vector<std::string> lines;
    std::string line;
    while (reader.ReadLine(&line)) lines.push_back(line);
    EXPECT_EQ(reader.Error(), "");
    if (compressed) *compressed = reader.Compressed();
    return lines;
}

TEST(TraceFile, ANameEndingInGzIsWrittenCompressedAndReadsBackTheSameLines)
{
    testing_support::ScratchDir dir;
    std::vector<std::string> want;
    for (const char* name : {"run.trace", "run.trace.gz", "run.gz.trace"}) {
        SCOPED_TRACE(name);
        sim::Clock clock;
        sim::Trace trace(clock);
        ASSERT_TRUE(trace.OpenFile(dir.PathOf(name))) << trace.Error();
        trace.KeepEvents(true);
        // The clock moves 7 after each pair, so the times run 0, 7, 14 and on; a fresh Clock for
        // each name makes the three runs comparable.
        for (int i = 0; i < 20000; i++) {
            trace.In(0x66, static_cast<uint8_t>(i % 3 == 0));
            trace.Out(sim::Trace::Kind::Out, 0x62, static_cast<uint8_t>(i));
            clock.Advance(7);
        }
        const char text[] = "Program....";
        trace.Text(4, 13, 0x1C, text, sizeof text - 1);
        trace.Exit(6);
        std::vector<std::string> written;
        // The expected lines are formatted from the events kept in memory, so they do not depend
        // on the file being tested.
        for (const sim::Trace::Event& e : trace.Events()) written.push_back(sim::Trace::Format(e));
        trace.Close();
        EXPECT_EQ(trace.Error(), "");

        bool compressed = false;
        EXPECT_EQ(Lines(dir.PathOf(name), &compressed), written);
        EXPECT_EQ(compressed, sim::CompressedTraceName(name));
        std::vector<uint8_t> bytes = dir.Read(name);
        ASSERT_GE(bytes.size(), 2u);
        EXPECT_EQ(bytes[0] == 0x1F && bytes[1] == 0x8B, compressed) << "the gzip magic";
        // The first name's lines become the reference that the later names are held to.
        if (want.empty()) want = written;
        EXPECT_EQ(written, want);
    }
}

TEST(TraceFile, ACompressedTraceCutShortReadsAsFarAsItGoes)
{
    testing_support::ScratchDir dir;
    sim::Clock clock;
    sim::Trace trace(clock);
    ASSERT_TRUE(trace.OpenFile(dir.PathOf("run.trace.gz")));
    for (int i = 0; i < 50000; i++) {
        // The largest i, 49999, fits in 16 bits, so the delay printed equals the loop index.
        trace.Delay(static_cast<uint16_t>(i));
        clock.Advance(1000);
    }
    trace.Close();
    std::vector<uint8_t> bytes = dir.Read("run.trace.gz");
    // Half the bytes leaves a gzip stream with no trailer.
    bytes.resize(bytes.size() / 2);
    dir.Write("cut.trace.gz", bytes);
    std::vector<std::string> lines = Lines(dir.PathOf("cut.trace.gz"));
    ASSERT_GT(lines.size(), 100u);
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        ASSERT_EQ(lines[i], std::to_string(i * 1000) + " delay " + std::to_string(i)) << "line " << i;
    }
    // The last one may be cut anywhere; the check takes it as a trace.
    std::string last = std::to_string((lines.size() - 1) * 1000) + " delay " + std::to_string(lines.size() - 1);
    // A prefix is enough: "12000 del" would pass for "12000 delay 12".
    EXPECT_EQ(last.rfind(lines.back(), 0), 0u) << lines.back();
}

}  // namespace
