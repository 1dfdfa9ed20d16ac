/*
 * Builds a simulated notebook for a test and answers questions about what the program did to it.
 * Boot replaces the old notebook, attaches the new one to the host and then runs the registered
 * resets, so each boot starts the core afresh. The query methods filter the same in-memory trace,
 * which Boot turns on.
 */
#include "tests/support/notebook_fixture.h"

#include "platform/platform.h"

namespace testing_support {

namespace {

// The list is a local static, made on first use, so ResetsOnBoot objects at file scope can add to
// it during static initialization in whatever order the suites are set up.
std::vector<void (*)()>& Resets()
{
    static std::vector<void (*)()> resets;
    return resets;
}

}  // namespace

ResetsOnBoot::ResetsOnBoot(std::initializer_list<void (*)()> resets)
{
    for (auto reset : resets) Resets().push_back(reset);
}

void ResetCoreState()
{
    ResetConsole();
    for (auto reset : Resets()) reset();
}

void NotebookTest::Boot(const sim::Machine& machine, std::vector<uint8_t> flash)
{
    // The host is detached first, so it does not keep a pointer to the notebook destroyed on the
    // next line.
    host::Attach(nullptr);
    bios_.reset();
    stdout_.text.clear();
    bios_ = std::make_unique<sim::Bios>(machine, std::move(flash), &stdout_);
    bios_->notebook.trace.KeepEvents(true);
    host::Attach(bios_.get());
    ResetCoreState();
}

std::vector<std::pair<uint16_t, uint32_t>> NotebookTest::Writes(uint16_t port)
{
    std::vector<std::pair<uint16_t, uint32_t>> out;
    for (const Event& e : Events()) {
        bool write = e.kind == Kind::Out || e.kind == Kind::OutW || e.kind == Kind::OutD;
        // Port 0xFFFF stands for no filter.
        if (write && (port == 0xFFFF || e.a == port)) out.emplace_back(static_cast<uint16_t>(e.a), e.b);
    }
    return out;
}

std::vector<uint32_t> NotebookTest::WrittenTo(uint16_t port)
{
    std::vector<uint32_t> out;
    for (const auto& [p, v] : Writes(port)) out.push_back(v);
    return out;
}

uint64_t NotebookTest::ReadsOf(uint16_t port)
{
    uint64_t n = 0;
    for (const Event& e : Events()) {
        // One event can stand for several folded reads, so its count is added.
        if (e.kind == Kind::In && e.a == port) n += e.count;
    }
    return n;
}

uint64_t NotebookTest::DelayedMs()
{
    uint64_t n = 0;
    for (const Event& e : Events()) {
        if (e.kind == Kind::Delay) n += e.a;
    }
    return n;
}

int NotebookTest::ExitStatusOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const host::ProgramExit& e) {
        return e.status;
    }
    return -1;
}

std::vector<Event> NotebookTest::TextEvents()
{
    std::vector<Event> out;
    for (const Event& e : Events()) {
        if (e.kind == Kind::Text) out.push_back(e);
    }
    return out;
}

std::vector<std::string> NotebookTest::TextsAt(int col, int row)
{
    std::vector<std::string> out;
    for (const Event& e : TextEvents()) {
        if (static_cast<int>(e.a) == col && static_cast<int>(e.b) == row) out.push_back(e.text);
    }
    return out;
}

}  // namespace testing_support
