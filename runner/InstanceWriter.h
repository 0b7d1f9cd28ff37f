#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/CIMInstance.h"
#include "runner/ClassViews.h"

namespace hvk::runner {

enum class EOutputFormat { kTable, kJson, kJsonLines, kMof, kCsv };

// "table", "json", "jsonl", "mof", "csv"; nothing for any other name.
std::optional<EOutputFormat> ParseOutputFormat(const std::string& name);

// Those names, in that order.
std::vector<std::string> OutputFormatNames();

// How a sort key compares, from the property's CIM type in the catalog.
enum class ESortKind {
    kNumber,       // unsigned integers
    kNumericText,  // strings holding process numbers (ClassViews), as numbers
    kDateTime,     // points in time, in time order
    kText,         // strings (arrays element by element), bytewise
};

struct SortKey {
    std::string property;  // committed spelling
    bool descending = false;
    ESortKind kind = ESortKind::kText;
    std::string plus = {};  // kNumber: the key is the sum of property and this one
};

struct WriterOptions {
    // Committed spelling; empty: every property (table: its default columns,
    // csv: every property the classes' plug-ins write).
    std::vector<std::string> properties;
    // The table's columns for those properties (ps keywords under ps's
    // headers); empty: a column per property, under its name.
    std::vector<TableColumn> columns;
    bool exactBytes = false;           // table: sizes in bytes instead of KiB/MiB/GiB
    std::vector<std::string> classes;  // the classes asked for, for the default columns
    bool header = true;                // table and csv: the header line
    std::size_t width = 0;             // table: cut the last column to fit; 0: never cut
    // Empty: commit order, but the table sorts by Handle as a number.
    std::vector<SortKey> sort;
    // JSON Lines in blocks rather than a line at a time (not for a terminal).
    bool blocks = false;
    // Table: a process tree (ProcessTree.h) of the instances that match and
    // their ancestors; every instance is written, matches says which match.
    bool tree = false;
    std::function<bool(const NZORHVK20::ICIMInstance&)> matches;
};

// Writes committed instances to one stream. Write is called once per
// instance in commit order; Finish once after the request, also after a
// failed one, so that what was committed is always complete output. With a
// sort order (and always for the table) the instances are kept until Finish.
class InstanceWriter {
public:
    virtual ~InstanceWriter();
    virtual void Write(const NZORHVK20::ICIMInstance& instance) = 0;
    virtual void Finish() = 0;
};

std::unique_ptr<InstanceWriter> MakeInstanceWriter(EOutputFormat format, std::ostream& out,
                                                   WriterOptions options);

}  // namespace hvk::runner
