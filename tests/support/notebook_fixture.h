// A simulated notebook for one test: booted from a machine description,
// attached to the platform services, its trace kept in memory.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "sim/bios.h"
#include "sim/machine.h"
#include "sim/notebook.h"

namespace testing_support {

using Event = sim::Trace::Event;
using Kind = sim::Trace::Kind;

// The program's standard output kept as it was written, outside a notebook
// that no live view shows.
class StdoutCapture : public sim::Outside {
public:
    void StdOut(const char* pb, size_t length) override { text.append(pb, length); }
    std::string text;
};

class NotebookTest : public ::testing::Test {
protected:
    void SetUp() override { Boot(sim::Machine{}); }
    void TearDown() override { host::Attach(nullptr); }

    // A fresh notebook; every core record is reset with it.
    void Boot(const sim::Machine& machine, std::vector<uint8_t> flash = {});

    sim::Notebook& Nb() { return bios_->notebook; }
    const std::vector<Event>& Events() { return bios_->notebook.trace.Events(); }
    void ClearTrace() { bios_->notebook.trace.ClearEvents(); }
    uint64_t NowUs() const { return bios_->notebook.clock.NowUs(); }

    // Port writes of the trace, in order: (port, value).
    std::vector<std::pair<uint16_t, uint32_t>> Writes(uint16_t port = 0xFFFF);
    // Values written to one port.
    std::vector<uint32_t> WrittenTo(uint16_t port);
    // Number of reads of a port (folded reads counted one by one).
    uint64_t ReadsOf(uint16_t port);
    // Total milliseconds of delay events.
    uint64_t DelayedMs();
    // The console writes of the trace, in order; those starting at (col, row).
    std::vector<Event> TextEvents();
    std::vector<std::string> TextsAt(int col, int row);

    // Runs fn and returns the status ExitProgram ended it with, or -1 when
    // it returned.
    int ExitStatusOf(const std::function<void()>& fn);

    std::string Stdout() const { return stdout_.text; }
    // The row's cells as raw bytes, and the attribute of one cell.
    std::string Row(int row) const { return bios_->notebook.screen.RowBytes(row); }
    std::string Cells(int col, int row, int n) const { return Row(row).substr(col - 1, n); }
    uint8_t Attr(int col, int row) const { return bios_->notebook.screen.At(col, row).attr; }

private:
    StdoutCapture stdout_;
    std::unique_ptr<sim::Bios> bios_;
};

// Resets every record the core owns, as each boot of the notebook does. A
// suite names the resets of the records it uses once, at file scope:
//     const testing_support::ResetsOnBoot kResets{ResetRunOptions, ResetImage};
void ResetCoreState();
struct ResetsOnBoot {
    ResetsOnBoot(std::initializer_list<void (*)()> resets);
};

}  // namespace testing_support
