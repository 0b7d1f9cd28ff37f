#pragma once

// The CIM status codes of CIM operations over HTTP, each named after its
// CIM_ERR_ name (kNotFound is CIM_ERR_NOT_FOUND). 0 is success and never
// thrown; 18 and 19 are unassigned.
namespace hvk::server::internal {

enum class ECimStatus : unsigned {
    kFailed = 1,
    kAccessDenied = 2,
    kInvalidNamespace = 3,
    kInvalidParameter = 4,
    kInvalidClass = 5,
    kNotFound = 6,
    kNotSupported = 7,
    kClassHasChildren = 8,
    kClassHasInstances = 9,
    kInvalidSuperclass = 10,
    kAlreadyExists = 11,
    kNoSuchProperty = 12,
    kTypeMismatch = 13,
    kQueryLanguageNotSupported = 14,
    kInvalidQuery = 15,
    kMethodNotAvailable = 16,
    kMethodNotFound = 17,
    kNamespaceNotEmpty = 20,
    kInvalidEnumerationContext = 21,
    kInvalidOperationTimeout = 22,
    kPullHasBeenAbandoned = 23,
    kPullCannotBeAbandoned = 24,
    kFilteredEnumerationNotSupported = 25,
    kContinuationOnErrorNotSupported = 26,
    kServerLimitsExceeded = 27,
    kServerIsShuttingDown = 28,
};

// The number that ERROR CODE and the CIMStatusCode trailer carry.
constexpr unsigned CimStatusCode(ECimStatus status) noexcept { return static_cast<unsigned>(status); }

// The standard symbolic name ("CIM_ERR_NOT_FOUND"); CIM_ERR_FAILED for a value
// outside the table.
const char* CimStatusName(ECimStatus status) noexcept;

}  // namespace hvk::server::internal
