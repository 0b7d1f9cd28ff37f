/*
 * Maps a CIM status to its CIM_ERR_ name with one switch over string literals, so the returned
 * pointer stays valid for the whole run and is not the caller's to free. WriteCimError puts this
 * name in front of an error's description, beside the number from CimStatusCode.
 */
#include "server/cim/CimStatus.h"

namespace hvk::server::internal {

const char* CimStatusName(ECimStatus status) noexcept {
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when ECimStatus gains one. Without a case of its own a new status would carry its own number
    // but the name of kFailed.
    switch (status) {
        case ECimStatus::kFailed:
            return "CIM_ERR_FAILED";
        case ECimStatus::kAccessDenied:
            return "CIM_ERR_ACCESS_DENIED";
        case ECimStatus::kInvalidNamespace:
            return "CIM_ERR_INVALID_NAMESPACE";
        case ECimStatus::kInvalidParameter:
            return "CIM_ERR_INVALID_PARAMETER";
        case ECimStatus::kInvalidClass:
            return "CIM_ERR_INVALID_CLASS";
        case ECimStatus::kNotFound:
            return "CIM_ERR_NOT_FOUND";
        case ECimStatus::kNotSupported:
            return "CIM_ERR_NOT_SUPPORTED";
        case ECimStatus::kClassHasChildren:
            return "CIM_ERR_CLASS_HAS_CHILDREN";
        case ECimStatus::kClassHasInstances:
            return "CIM_ERR_CLASS_HAS_INSTANCES";
        case ECimStatus::kInvalidSuperclass:
            return "CIM_ERR_INVALID_SUPERCLASS";
        case ECimStatus::kAlreadyExists:
            return "CIM_ERR_ALREADY_EXISTS";
        case ECimStatus::kNoSuchProperty:
            return "CIM_ERR_NO_SUCH_PROPERTY";
        case ECimStatus::kTypeMismatch:
            return "CIM_ERR_TYPE_MISMATCH";
        case ECimStatus::kQueryLanguageNotSupported:
            return "CIM_ERR_QUERY_LANGUAGE_NOT_SUPPORTED";
        case ECimStatus::kInvalidQuery:
            return "CIM_ERR_INVALID_QUERY";
        case ECimStatus::kMethodNotAvailable:
            return "CIM_ERR_METHOD_NOT_AVAILABLE";
        case ECimStatus::kMethodNotFound:
            return "CIM_ERR_METHOD_NOT_FOUND";
        case ECimStatus::kNamespaceNotEmpty:
            return "CIM_ERR_NAMESPACE_NOT_EMPTY";
        case ECimStatus::kInvalidEnumerationContext:
            return "CIM_ERR_INVALID_ENUMERATION_CONTEXT";
        case ECimStatus::kInvalidOperationTimeout:
            return "CIM_ERR_INVALID_OPERATION_TIMEOUT";
        case ECimStatus::kPullHasBeenAbandoned:
            return "CIM_ERR_PULL_HAS_BEEN_ABANDONED";
        case ECimStatus::kPullCannotBeAbandoned:
            return "CIM_ERR_PULL_CANNOT_BE_ABANDONED";
        case ECimStatus::kFilteredEnumerationNotSupported:
            return "CIM_ERR_FILTERED_ENUMERATION_NOT_SUPPORTED";
        case ECimStatus::kContinuationOnErrorNotSupported:
            return "CIM_ERR_CONTINUATION_ON_ERROR_NOT_SUPPORTED";
        case ECimStatus::kServerLimitsExceeded:
            return "CIM_ERR_SERVER_LIMITS_EXCEEDED";
        case ECimStatus::kServerIsShuttingDown:
            return "CIM_ERR_SERVER_IS_SHUTTING_DOWN";
    }
    // Reached only by a value that is no enumerator, which a cast can produce:
    // static_cast<ECimStatus>(18) matches no case and gets the same name as status 1.
    return "CIM_ERR_FAILED";
}

}  // namespace hvk::server::internal
