#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "host/CIMInstance.h"
#include "runner/InstanceWriter.h"

namespace hvk::runner {

// RFC 4180: a header row of property names (unless header is off), then one
// record per instance, written at its commit, every line ended by CRLF. A
// field is quoted when it holds a comma or a quote (doubled inside); an empty
// string is "" and a missing property an empty field. Values as in JSON
// (decimal integers, CIM datetime strings), text as in the table (UTF-8
// repaired, then the terminal escapes), arrays joined as in the table.
class CsvWriter : public InstanceWriter {
public:
    // columns: the properties in order; empty: those of the first instance.
    CsvWriter(std::ostream& out, std::vector<std::string> columns, bool header);
    void Write(const NZORHVK20::ICIMInstance& instance) override;
    void Finish() override;

private:
    void WriteHeader();

    std::ostream& out_;
    std::vector<std::string> columns_;
    bool header_;
    bool started_ = false;
    std::string line_;  // one record, reused
};

}  // namespace hvk::runner
