#include "tests/support/machine_compare.h"

#include "sim/fields.h"
#include "tests/support/field_samples.h"

namespace testing_support {

namespace {

// A field's value, cut short where a whole screen would bury the line.
std::string Shown(const nlohmann::ordered_json& value)
{
    std::string text = value.dump();
    return text.size() > 160 ? text.substr(0, 160) + "..." : text;
}

}  // namespace

::testing::AssertionResult SameMachine(const sim::Machine& got, const sim::Machine& want)
{
    if (got == want) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure() << "the machines differ:";
    bool named = false;
    ForEachField([&](const std::string& name, const sim::Field& field) {
        if (field.kind == sim::FieldKind::kObject) return;  // its own fields are told one by one
        nlohmann::ordered_json a = sim::WriteField(field, got), b = sim::WriteField(field, want);
        if (a == b) return;
        failure << "\n  " << name << ": " << Shown(a) << ", expected " << Shown(b);
        named = true;
    });
    if (!named) failure << " in a member that no field of the file writes";
    return failure;
}

}  // namespace testing_support
