// The machine file as the notebook tool's commands read it.
#pragma once

#include <string>

#include "sim/fields.h"
#include "sim/machine.h"

namespace tool {

struct MachineFile {
    std::string path;
    sim::Machine m;
    bool existed = false;
};

// The machine file of $NOTEBOOK as the next run will see it: what a dead
// run's save left is undone first. CommandError when it cannot be read.
MachineFile LoadMachine();

// The heading of a group of fields, in show and in set's help.
const char* GroupTitle(sim::FieldGroup group);

}  // namespace tool
