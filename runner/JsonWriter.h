#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "host/CIMInstance.h"
#include "runner/BlockOutput.h"
#include "runner/InstanceWriter.h"

namespace hvk::runner {

// {"class":"ZORQM_Process","properties":{...}}: properties in the order
// selected, integers as JSON numbers, datetimes as CIM datetime strings,
// text made valid UTF-8 (U+FFFD for bad bytes). Its dump leaves DEL and the
// C1 controls raw; the writer escapes them (EscapeJsonDelAndC1).
nlohmann::ordered_json InstanceToJson(const NZORHVK20::ICIMInstance& instance,
                                      const std::vector<std::string>& properties);

// One JSON array, or with lines one object a line (JSON Lines). Each
// instance is written and flushed when it is committed; with blocks, JSON
// Lines go out in blocks instead (BlockOutput: 100 ms after a block's first
// line at the latest, and at Finish).
class JsonWriter : public InstanceWriter {
public:
    JsonWriter(std::ostream& out, std::vector<std::string> properties, bool lines,
               bool blocks = false);
    void Write(const NZORHVK20::ICIMInstance& instance) override;
    void Finish() override;

private:
    std::ostream& out_;
    std::vector<std::string> properties_;
    bool lines_;
    bool first_ = true;
    std::string text_;  // one instance's text, reused
    std::unique_ptr<BlockOutput> blocks_;
    std::vector<std::pair<const std::string*, const NZORHVK20::TCIMValue*>> selected_;
};

}  // namespace hvk::runner
