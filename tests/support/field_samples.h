// For every field of the machine file, a value other than the default
// notebook's, as the file holds it; a new field needs one here, or the tests
// that walk the field table fail.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/fields.h"

namespace testing_support {

// Keyed by the name set and get take: "chip_code", "faults.kbc_stuck".
const std::map<std::string, nlohmann::ordered_json>& FieldSamples();

// Every row of the field table, nested ones after their object, with that name.
void ForEachField(const std::function<void(const std::string& name, const sim::Field& field)>& visit);

}  // namespace testing_support
