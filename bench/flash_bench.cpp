// How long one 128 KiB program-and-verify attempt takes on the simulated
// notebook with realtime off: wall time per attempt, and the notebook time
// it stands for.
#include <benchmark/benchmark.h>

#include <memory>

#include "flash/flashcmd.h"
#include "flash/passes.h"
#include "flasher/options.h"
#include "image/rom.h"
#include "platform/host/host.h"
#include "platform/platform.h"
#include "sim/bios.h"
#include "sim/notebook.h"

namespace {

void ProgramAndVerify128K(benchmark::State& state)
{
    double virtualSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto bios = std::make_unique<sim::Bios>(sim::Machine{}, std::vector<uint8_t>{});
        sim::Notebook* notebook = &bios->notebook;
        host::Attach(bios.get());
        ResetConsole();
        RunOptionsRecord options{};
        options.bFlashSize = kFlash128K;
        ResetImage();
        ResetPasses();
        AllocBanks(kFlash128K);
        Image.lImageSize = 131072;
        uint32_t x = 1;
        for (int16_t i = 0; i < 4; i++) {
            for (uint32_t j = 0; j < kBankBytes; j++) {
                x = x * 1103515245u + 12345u;
                PokeBlock(Image.pbBank[i], static_cast<uint16_t>(j), static_cast<uint8_t>(x >> 16));
            }
        }
        EnterFlashMode();
        EraseFlash(kUnit0);
        EraseFlash(kUnit1);
        uint64_t startUs = notebook->clock.NowUs();
        state.ResumeTiming();

        int16_t iResult = ProgramAndVerify(options);

        state.PauseTiming();
        virtualSeconds = static_cast<double>(notebook->clock.NowUs() - startUs) / 1e6;
        if (iResult != 1) state.SkipWithError("the attempt did not verify");
        FreeBanks();
        host::Attach(nullptr);
        state.ResumeTiming();
    }
    state.counters["notebook_seconds"] = virtualSeconds;
}

BENCHMARK(ProgramAndVerify128K)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
