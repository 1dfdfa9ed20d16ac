// The machine-file reader on fuzzed text: a file it takes is saved, read
// again and must come back the same; a file it refuses is a MachineError and
// nothing else (no crash, no other exception).
#include "fuzz/fuzz_support.h"
#include "sim/files.h"
#include "sim/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string first = fuzz::InScratch("first.json");
    std::string second = fuzz::InScratch("second.json");
    fuzz::WriteBytes(first, std::vector<uint8_t>(data, data + size));
    sim::Machine m;
    try {
        m = sim::LoadMachineFile(first);
    } catch (const sim::MachineError&) {
        return 0;
    }
    nlohmann::ordered_json saved = sim::MachineToJson(m);
    sim::SaveMachineFile(second, m);
    sim::Machine again = sim::LoadMachineFile(second);
    FUZZ_CHECK(sim::MachineToJson(again) == saved, saved.dump());
    // What the notebook tool shows and sets goes through the same JSON.
    FUZZ_CHECK(sim::MachineToJson(sim::MachineFromJson(saved)) == saved, "the JSON of a machine is that machine");
    return 0;
}
