#pragma once

#include <ostream>

#include "host/CIMDateTime.h"
#include "host/CIMValue.h"

// Readable failure messages for host values.
namespace NZORHVK20 {

inline void PrintTo(const TCIMValue& value, std::ostream* os) {
    *os << CIMTypeName(value.GetType()) << " " << value.ToString();
}

inline void PrintTo(const TCIMDateTime& value, std::ostream* os) { *os << value.ToString(); }

}  // namespace NZORHVK20
