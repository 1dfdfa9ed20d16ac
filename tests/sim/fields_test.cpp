// The field table walked whole: every field reaches its own member and comes
// back as it went in.
#include <gtest/gtest.h>

#include <set>

#include "sim/fields.h"
#include "sim/machine.h"
#include "tests/support/field_samples.h"

namespace {

using json = nlohmann::ordered_json;
using testing_support::FieldSamples;
using testing_support::ForEachField;

// Puts value at a dotted name ("faults.kbc_stuck") of a machine file.
void Place(json& file, const std::string& name, const json& value)
{
    size_t dot = name.find('.');
    if (dot == std::string::npos) {
        file[name] = value;
        return;
    }
    Place(file[name.substr(0, dot)], name.substr(dot + 1), value);
}

bool Holds(const json& file, const std::string& name)
{
    size_t dot = name.find('.');
    if (dot == std::string::npos) return file.contains(name);
    return file.contains(name.substr(0, dot)) && Holds(file[name.substr(0, dot)], name.substr(dot + 1));
}

// The same JSON, the order of object keys aside.
nlohmann::json Unordered(const json& j)
{
    return nlohmann::json::parse(j.dump());
}

TEST(MachineFields, TheDefaultNotebooksFileAsUsersHaveIt)
{
    // Files written by earlier versions must read and write the same: these
    // keys, in this order, and none of the fields left out at their default.
    EXPECT_EQ(sim::MachineToJson(sim::Machine{}).dump(),
              R"({"ac_adapter":true,"chip_code":135,"ec_ram":{},"project":"ZX40A","version":"00.05",)"
              R"("flash_size":131072,"keys":"","faults":{},"pic_master_mask":184,"pic_slave_mask":143,)"
              R"("keyboard_scanning":true,"mouse_reporting":true,"keyboard_interface":true,"flash_mode":false,)"
              R"("lpc_bridge":[16,0,15,60,1,12,28,0],"cursor_shape":[6,7],"power_requests":[]})");
}

TEST(MachineFields, EachFieldAloneReachesItsOwnMemberAndComesBack)
{
    const json defaults = sim::MachineToJson(sim::Machine{});
    std::set<std::string> walked;
    ForEachField([&](const std::string& name, const sim::Field& field) {
        SCOPED_TRACE(name);
        walked.insert(name);
        auto sample = FieldSamples().find(name);
        ASSERT_NE(sample, FieldSamples().end()) << "no sample for this field";

        json file = json::object();
        Place(file, name, sample->second);
        sim::Machine m = sim::MachineFromJson(file);
        EXPECT_EQ(sim::WriteField(field, m), sample->second);
        EXPECT_FALSE(sim::HoldsDefault(field, m));
        EXPECT_TRUE(sim::HoldsDefault(field, sim::Machine{}));
        // Only this field changed: a row on another field's member shows here.
        json expected = defaults;
        Place(expected, name, sample->second);
        EXPECT_EQ(Unordered(sim::MachineToJson(m)), Unordered(expected));
        // The default file leaves out exactly the fields that are left out at their default.
        EXPECT_EQ(!Holds(defaults, name), field.omitDefault);
    });
    std::set<std::string> sampled;
    for (const auto& [name, value] : FieldSamples()) sampled.insert(name);
    EXPECT_EQ(walked, sampled);
}

TEST(MachineFields, AllFieldsTogetherAreWrittenInTheTablesOrder)
{
    json file = json::object();
    ForEachField([&](const std::string& name, const sim::Field& field) {
        if (field.kind != sim::FieldKind::kObject) Place(file, name, FieldSamples().at(name));
    });
    json written = sim::MachineToJson(sim::MachineFromJson(file));
    EXPECT_EQ(written, file);

    std::vector<std::string> order;
    for (auto it = written.begin(); it != written.end(); ++it) order.push_back(it.key());
    std::vector<std::string> table;
    for (const sim::Field& field : sim::MachineFields()) table.push_back(field.name);
    EXPECT_EQ(order, table);
}

}  // namespace
