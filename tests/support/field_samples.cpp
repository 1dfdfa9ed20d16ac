/*
 * Supplies sample values for the machine file's fields and a walk over the field table that
 * produces the names they are keyed by. A nested field is named by its object, a dot and its own
 * name, in both the samples and the walk, so a test can look up a sample with the name it is
 * visiting. The two must be kept in step by hand, as nothing here compares them.
 */
#include "tests/support/field_samples.h"

namespace testing_support {

using json = nlohmann::ordered_json;

const std::map<std::string, json>& FieldSamples()
{
    // Built on the first call and kept until the program ends, so callers may hold the returned
    // reference.
    static const std::map<std::string, json> samples = {
        {"ac_adapter", false},
        {"chip_code", 138},
        {"ec_ram", json::parse(R"({"0x10": 1, "0x42": 7})")},
        {"project", "P\xC3\xA9"},  // U+00E9, the byte 0xE9
        {"version", "1.2"},
        {"flash_size", 65536},
        {"flash_file", "rom.bin"},
        {"keys", "y\r"},
        {"keys_ahead", "yy"},
        {"realtime", false},
        {"trace", "run.trace"},
        {"trace_kinds", json::array({"out", "signal"})},
        {"faults", json::parse(R"({"bad_attempts": 2, "kbc_stuck": true})")},
        {"faults.main_ec_silent", true},
        {"faults.ecs_absent", true},
        {"faults.second_ec_silent", true},
        {"faults.second_ec_stuck", true},
        {"faults.bad_attempts", 3},
        {"faults.stall_attempts", 2},
        {"faults.stall_at_byte", 300},
        {"faults.keyboard_silent", true},
        {"faults.mouse_silent", true},
        {"faults.kbc_stuck", true},
        {"faults.heap_limit", 0},  // a limit of none at all, not the default of no limit
        {"pic_master_mask", 2},
        {"pic_slave_mask", 16},
        {"keyboard_scanning", false},
        {"mouse_reporting", false},
        {"keyboard_interface", false},
        {"flash_mode", true},
        {"lpc_bridge", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"cursor_shape", {32, 7}},
        {"power_requests", {"shutdown", "cold_boot"}},
        {"screen", json::parse(R"({"cursor": [2, 3], "rows": ["a"], "attrs": ["1E"]})")},
        {"exit_status", -5},
        {"interrupted", true},
    };
    return samples;
}

void ForEachField(const std::function<void(const std::string& name, const sim::Field& field)>& visit)
{
    for (const sim::Field& field : sim::MachineFields()) {
        visit(field.name, field);
        // Goes one level down only: an object inside an object would be visited, but not its
        // fields.
        for (const sim::Field& inner : field.fields) visit(field.name + "." + inner.name, inner);
    }
}

}  // namespace testing_support
