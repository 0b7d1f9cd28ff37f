#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/MemoryCIMClass.h"
#include "runner/InstanceWriter.h"

namespace hvk::runner {

// "-WorkingSetSize, name" -> descending WorkingSetSize, then Name: items as
// ParsePropertyList takes them, each with an optional '-' for descending.
// Throws std::invalid_argument as MatchPropertyName does, for --sort.
std::vector<SortKey> ParseSortKeys(const std::string& list,
                                   const std::vector<std::string>& classes);

// The table's order when no --sort is given: Handle, as a number.
std::vector<SortKey> DefaultTableOrder();

// Keeps a copy of every instance and hands them to the next writer in key
// order at Finish. A value that is missing, or whose type is not the key's,
// sorts last whatever the direction; ties keep the commit order.
class SortingWriter : public InstanceWriter {
public:
    SortingWriter(std::unique_ptr<InstanceWriter> next, std::vector<SortKey> keys);
    void Write(const NZORHVK20::ICIMInstance& instance) override;
    void Finish() override;

private:
    std::unique_ptr<InstanceWriter> next_;
    std::vector<SortKey> keys_;
    std::vector<std::unique_ptr<NZORHVK20::TMemoryCIMInstance>> kept_;
};

}  // namespace hvk::runner
