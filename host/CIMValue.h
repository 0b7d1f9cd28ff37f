#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "host/CIMDateTime.h"
#include "host/Export.h"

namespace NZORHVK20 {

enum class ECIMType { kString, kUInt16, kUInt32, kUInt64, kDateTime };

// The CIM name of a type: "string", "uint16", "uint32", "uint64", "datetime".
HVK_EXPORT const char* CIMTypeName(ECIMType type) noexcept;

// A typed property value. The getters throw THVKException (code 4) when asked
// for another type than the one held.
class HVK_EXPORT TCIMValue {
public:
    TCIMValue(const char* text);
    TCIMValue(const std::string& text);
    TCIMValue(std::string&& text) noexcept;  // takes the text over without a copy
    TCIMValue(unsigned short value) noexcept;
    TCIMValue(unsigned int value) noexcept;
    TCIMValue(unsigned long long value) noexcept;
    TCIMValue(const TCIMDateTime& value) noexcept;

    ECIMType GetType() const noexcept;
    const std::string& GetString() const;
    std::uint16_t GetUInt16() const;
    std::uint32_t GetUInt32() const;
    std::uint64_t GetUInt64() const;
    const TCIMDateTime& GetDateTime() const;

    // Plain text form: the string itself, decimal integers, the CIM datetime string.
    std::string ToString() const;

    bool operator==(const TCIMValue& other) const { return value_ == other.value_; }
    bool operator!=(const TCIMValue& other) const { return !(*this == other); }

private:
    std::variant<std::string, std::uint16_t, std::uint32_t, std::uint64_t, TCIMDateTime> value_;
};

// The last argument of every virtual CIM operation; the plug-in passes it empty.
using TCIMValueMap = std::map<std::string, TCIMValue>;

}  // namespace NZORHVK20
