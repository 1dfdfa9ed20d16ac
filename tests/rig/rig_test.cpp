// The run harness's own parts: the program's standard output on the host's
// and the plug signals routed to the run's BIOS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rig/rig.h"
#include "sim/machine.h"
#include "tests/support/scratch_dir.h"

namespace {

// What the writes put on the host's standard output, one HostStdout for them all.
std::string HostOutputOf(const std::vector<std::string>& writes, std::string* lost = nullptr)
{
    testing_support::ScratchDir dir;
    std::string path = dir.PathOf("stdout.txt");
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    ::close(fd);
    rig::HostStdout out;
    for (const std::string& w : writes) out.Write(w.data(), w.size());
    std::string why = out.Flush();
    dup2(saved, STDOUT_FILENO);
    ::close(saved);
    if (lost) *lost = why;
    return dir.ReadText(path);
}

TEST(HostStdout, ALineEndOfTheProgramIsOneOfTheHostsEvenSplitAcrossWrites)
{
    struct Case {
        std::vector<std::string> writes;
        std::string shown;
    };
    const Case cases[] = {
        {{"a\r\nb\r\n"}, "a\nb\n"},
        {{"a\nb"}, "a\nb"},
        {{"a\r", "\nb"}, "a\nb"},      // the CR held until the LF came
        {{"a\r", "b\r\n"}, "a\rb\n"},  // a CR alone stays
        {{"a\r"}, "a\r"},              // a held CR written out at the end
        {{"a\r", "", "\n"}, "a\r\n"},  // an empty write in between lets it go
        {{"\r\r\n"}, "\r\n"},
    };
    for (const Case& c : cases) {
        std::string lost;
        EXPECT_EQ(HostOutputOf(c.writes, &lost), c.shown) << testing::PrintToString(c.writes);
        EXPECT_EQ(lost, "");
    }
}

TEST(HostStdout, AWriteThatFailsIsReportedAtTheFlush)
{
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    ::close(fd);
    rig::HostStdout out;
    out.Write("lost\n", 5);
    std::string lost = out.Flush();
    std::string again = out.Flush();
    dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_NE(lost, "");
    EXPECT_EQ(again, "") << "a flush tells a loss once";
}

TEST(RigSignals, APlugSignalIsNotedByTheRunsBiosAndTheActionsFoundComeBack)
{
    struct sigaction mine {}, found {};
    mine.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &mine, &found);
    {
        rig::Rig rig(sim::Machine{}, {});
        rig.HoldSignals();
        raise(SIGHUP);
        raise(SIGTERM);
        EXPECT_EQ(rig.bios.StopSignal(), SIGHUP);
        EXPECT_THROW(rig.bios.In(0x21), sim::Interrupted);
        rig.ReleaseSignals();
    }
    struct sigaction now {};
    sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << "the action the run found";
    sigaction(SIGHUP, &found, nullptr);
}

}  // namespace
