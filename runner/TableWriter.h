#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "host/CIMDateTime.h"
#include "host/CIMInstance.h"
#include "runner/ClassViews.h"
#include "runner/InstanceWriter.h"
#include "runner/ProcessTree.h"

namespace hvk::runner {

// Cell texts of the table, one function per kind of value; each is one word.
std::string FormatExecutionState(std::uint64_t state);  // 3 -> "Running"; unknown: the number
std::string FormatByteSize(std::uint64_t bytes, bool exactBytes);  // "3.9MiB", or "4108288"
std::string FormatMilliseconds(std::uint64_t milliseconds);        // "1:02:03.004"
std::string FormatCpuTime(std::uint64_t milliseconds);             // "1:02:03", as ps's TIME
std::string FormatLocalDateTime(
    const NZORHVK20::TCIMDateTime& when);         // "2026-12-22T17:07:11", local time
std::string FormatElapsed(std::int64_t seconds);  // "1-02:03:04", "02:03:04", "03:04", as ps

// Aligned columns, one blank apart, with a header line. The column widths
// need every row, so the cells (not the instances) are kept until Finish
// writes the table. Without a property list the columns are the class's
// view (ClassViews.h), else every property its plug-in writes; with one,
// those properties under their own names. Each cell is one word but in the
// last column (and string arrays, joined with blanks): an empty text shows as
// "", a blank before the last column as \x20. A property the instance lacks
// shows as "-". With a width, the last column is cut with "…" so that no
// line is wider. With several classes a CLASS column comes first. A tree
// draws its art before the command (ProcessTree.h).
class TableWriter : public InstanceWriter {
public:
    TableWriter(std::ostream& out, WriterOptions options);
    void Write(const NZORHVK20::ICIMInstance& instance) override;
    void Finish() override;

private:
    struct Column {
        TableColumn shown;
        bool rightAligned;
    };

    void AddColumn(const TableColumn& shown);
    std::string Cell(const Column& column, const NZORHVK20::ICIMInstance& instance,
                     bool last) const;
    void WriteRow(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths);
    void DrawTreeRows();

    std::ostream& out_;
    bool exactBytes_;
    bool header_;
    std::size_t width_;
    std::vector<std::string> names_;  // the header texts, which the columns' views point at
    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
    bool columnsFromInstance_ = false;  // no catalog columns: the first instance's properties
    std::time_t now_;                   // what ELAPSED counts to, one instant for the table
    std::function<bool(const NZORHVK20::ICIMInstance&)> treeMatches_;  // set for a tree
    std::vector<TreeNode> treeNodes_;                                  // one per row
};

}  // namespace hvk::runner
