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

// A command's own output file (mkrom's image, screenshot's picture) must be
// none of the notebook's files: UsageError when it is the machine file, its
// flash file, its trace, or a lock file, by any name or link.
void CheckOwnOutput(const char* command, const std::string& out);

// The heading of a group of fields, in show and in set's help.
const char* GroupTitle(sim::FieldGroup group);

}  // namespace tool
