// set's help on the fields: each field with what it takes and means, wrapped
// beside its name.
#include <optional>
#include <string>

#include "sim/fields.h"
#include "tools/machinefile.h"
#include "tools/notebook_tool.h"

namespace tool {

const char* GroupTitle(sim::FieldGroup group)
{
    return group == sim::FieldGroup::kSetUp ? "Set up before a run" : "Kept up to date by the notebook";
}

// A heading is printed wherever the group differs from the row before, so the rows of one group
// must stand together in sim::MachineFields(), or its heading would come twice.
std::string FieldsHelp()
{
    constexpr size_t kIndent = 27, kWidth = 79;
    std::string out;
    // The name, then what the field takes and means, wrapped beside it.
    auto entry = [&](const std::string& name, const sim::Field& field) {
        out += "  " + name;
        // A name of up to 23 characters leaves at least two blanks before the text (25 - 23 = 2);
        // a longer one has its text start on the next line.
        out += name.size() + 3 < kIndent ? std::string(kIndent - 2 - name.size(), ' ') : "\n" + std::string(kIndent, ' ');
        size_t column = kIndent;
        std::string text = sim::FieldTakes(field) + ": " + field.help;
        for (size_t at = 0; at < text.size();) {
            size_t end = std::min(text.find(' ', at), text.size());
            size_t length = end - at;
            // The 1 is the blank before the word: at column 70 a word of 8 still fits (79), one of
            // 9 wraps. A word wider than the text column is left unbroken.
            if (column > kIndent && column + 1 + length > kWidth) {
                out += "\n" + std::string(kIndent, ' ');
                column = kIndent;
            } else if (column > kIndent) {
                out += ' ';
                column++;
            }
            out += text.substr(at, length);
            column += length;
            at = end + 1;
        }
        out += "\n";
    };
    std::optional<sim::FieldGroup> group;
    for (const sim::Field& field : sim::MachineFields()) {
        if (field.group != group) out += std::string(group ? "\n" : "") + GroupTitle(field.group) + "\n";
        group = field.group;
        entry(field.name, field);
        for (const sim::Field& inner : field.fields) entry(field.name + "." + inner.name, inner);
    }
    return out;
}

}  // namespace tool
