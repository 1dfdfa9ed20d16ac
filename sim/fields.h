// The machine file's fields, one row each: the name the file gives it, the
// member it lives in (of a device's State or Faults struct, which the Machine
// holds whole, or of the Machine itself), what it takes, what it means and
// how notebook show prints it. Reading and writing the file, and the notebook
// tool's checks, help, get, set and show, all walk this one table, and the
// notebook hands each device its structs whole at boot and takes its State
// back at the save: a new field or fault is one member of its struct and one
// row here (and its sample in tests/support/field_samples.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine.h"

namespace sim {

enum class FieldKind {
    kBool,       // true or false
    kInteger,    // an integer from lo to hi; one of choices when they are given
    kBytes,      // a text whose characters are bytes (U+0000 to U+00FF)
    kText,       // a text taken as it is (a file name)
    kByteArray,  // an array of count integers from 0 to 255
    kObject,     // an object of the row's own fields (the faults)
    kCustom,     // structure of its own, read and written by the row's functions
};

enum class FieldGroup {
    kSetUp,  // set up before a run
    kKept,   // kept up to date by the notebook
};

// Where a field's value lives in a Machine, seen as JSON (null for an unset
// optional). A text member's JSON holds its bytes as they are: the kind's
// reading and writing turn them into the file's characters.
struct Slot {
    std::function<nlohmann::ordered_json(const Machine&)> get;
    std::function<void(Machine&, const nlohmann::ordered_json&)> set;
};

struct Field {
    using Reader = void (*)(Machine& m, const nlohmann::ordered_json& value, const std::string& where);
    using Writer = nlohmann::ordered_json (*)(const Machine& m);
    // The value notebook set's VALUE stands for in this field's own terms
    // (a version as the version reader shows it), tried before the general
    // readings; nullopt when VALUE is not of that form.
    using TextReading = std::optional<nlohmann::ordered_json> (*)(const std::string& value);
    using TextForm = std::string (*)(const Machine& m);

    std::string name;                 // in the file; a fault's without "faults."
    FieldKind kind;
    FieldGroup group;
    bool omitDefault = false;         // left out of the file while it holds its default
    Slot slot = {};                   // all kinds but kObject and kCustom
    int64_t lo = 0, hi = 0;           // kInteger
    std::vector<int64_t> choices = {};
    size_t count = 0;                 // kByteArray
    std::string takes = {};           // what the value is, in words, where the kind does not say it
    std::vector<Field> fields = {};   // kObject
    Reader read = nullptr;            // kCustom
    Writer write = nullptr;           // kCustom
    std::string help = {};            // what the field means, for the notebook tool's help
    TextReading fromText = nullptr;   // notebook set's own reading of VALUE, where the field has one
    TextForm toText = nullptr;        // what notebook get prints where JSON would read back otherwise
    TextForm readable = nullptr;      // what notebook show prints where the JSON says less
};

// Every field of the machine file, in the order the file holds them.
const std::vector<Field>& MachineFields();

// The row of that name, or nullptr.
const Field* FindField(const std::vector<Field>& fields, const std::string& name);

// Takes the field's value from the file into m; MachineError naming `where`
// (the field's name in messages, "faults.kbc_stuck") when it is no such value.
void ReadField(const Field& field, Machine& m, const nlohmann::ordered_json& value, const std::string& where);
// The field's value as the file holds it.
nlohmann::ordered_json WriteField(const Field& field, const Machine& m);
// Whether m holds the default notebook's value in the field.
bool HoldsDefault(const Field& field, const Machine& m);
// Whether the file holds the field for m: always, or, with omitDefault, while
// it differs from the default.
bool Written(const Field& field, const Machine& m);
// What the field takes, in words: "true or false", "0 to 255", "65536 or 131072".
std::string FieldTakes(const Field& field);

}  // namespace sim
