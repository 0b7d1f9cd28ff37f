/*
 * Writes each instance as a MOF text block, built whole in a string and sent to the stream in one
 * piece. Write takes the properties SelectProperties picks, in that order, and chooses quoting by
 * CIM type. Each block is complete by itself, so Finish has nothing to close.
 */
#include "runner/MofWriter.h"

#include <utility>

#include "runner/PropertySelection.h"
#include "runner/TextEscape.h"

namespace hvk::runner {

using NZORHVK20::ECIMType;

MofWriter::MofWriter(std::ostream& out, std::vector<std::string> properties)
    : out_(out), properties_(std::move(properties)) {}

void MofWriter::Write(const NZORHVK20::ICIMInstance& instance) {
    // The blank line goes before every block but the first, so the output does not end in one.
    std::string block = first_ ? "" : "\n";
    block += "instance of " + EscapeTerminalText(instance.GetClassName()) + "\n{\n";
    for (const auto& [name, value] : SelectProperties(instance, properties_)) {
        block += "    " + EscapeTerminalText(name) + " = ";
        switch (value->GetType()) {
            case ECIMType::kString:
                block += '"' + EscapeMofString(value->GetString()) + '"';
                break;
            case ECIMType::kDateTime:
                block += '"' + value->GetDateTime().ToString() + '"';
                break;
            case ECIMType::kStringArray: {
                // Arrays go in braces, as {"a", "b"}, and an empty one becomes {}.
                block += '{';
                const auto& items = value->GetStringArray();
                for (std::size_t i = 0; i < items.size(); ++i) {
                    if (i > 0) block += ", ";
                    block += '"' + EscapeMofString(items[i]) + '"';
                }
                block += '}';
                break;
            }
            case ECIMType::kUInt16Array: {
                block += '{';
                const auto& items = value->GetUInt16Array();
                // Numbers in an array stay unquoted: 1 and 2 give {1, 2}.
                for (std::size_t i = 0; i < items.size(); ++i)
                    block += (i > 0 ? ", " : "") + std::to_string(items[i]);
                block += '}';
                break;
            }
            // The remaining types, numbers and booleans, are written bare, as ToString gives them.
            default:
                block += value->ToString();
        }
        block += ";\n";
    }
    block += "};\n";
    out_ << block;
    out_.flush();
    first_ = false;
}

void MofWriter::Finish() { out_.flush(); }

}  // namespace hvk::runner
