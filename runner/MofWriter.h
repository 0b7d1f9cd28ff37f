#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "host/CIMInstance.h"
#include "runner/InstanceWriter.h"

namespace hvk::runner {

// One MOF instance block per instance, written at its commit, a blank line
// between blocks:
//   instance of ZORQM_Process
//   {
//       Handle = "1";
//       Priority = 20;
//   };
class MofWriter : public InstanceWriter {
public:
    MofWriter(std::ostream& out, std::vector<std::string> properties);
    void Write(const NZORHVK20::ICIMInstance& instance) override;
    void Finish() override;

private:
    std::ostream& out_;
    std::vector<std::string> properties_;
    bool first_ = true;
};

}  // namespace hvk::runner
