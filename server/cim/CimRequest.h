#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hvk::server::internal {

// A body that is not a CIM method call this server can take: answered with
// an HTTP status and a CIMError header instead of a CIM-XML response.
class CimProtocolError : public std::runtime_error {
public:
    CimProtocolError(int httpStatus, std::string cimError, const std::string& reason)
        : std::runtime_error(reason), httpStatus_(httpStatus), cimError_(std::move(cimError)) {}

    int HttpStatus() const noexcept { return httpStatus_; }
    // The CIMError header value, e.g. "request-not-well-formed".
    const std::string& CimError() const noexcept { return cimError_; }

private:
    int httpStatus_;
    std::string cimError_;
};

struct CimInstanceName {
    std::string className;
    // Key bindings in request order; values as the text the client sent.
    std::vector<std::pair<std::string, std::string>> keys;
};

// One simple request, with the parameters this server uses already taken
// apart; a parameter absent or given as NULL is nullopt. A parameter that is
// present but malformed leaves its field empty and names itself in
// parameterError (CIM_ERR_INVALID_PARAMETER, not an HTTP error).
struct CimRequest {
    std::string messageId;
    std::string method;
    bool intrinsic = true;  // IMETHODCALL; false for an extrinsic METHODCALL
    std::string nameSpace;  // "root/cimv2"; empty for METHODCALL
    std::optional<std::string> className;
    std::optional<std::vector<std::string>> propertyList;  // nullopt: every property
    std::optional<CimInstanceName> instanceName;
    std::optional<bool> localOnly;
    std::optional<bool> deepInheritance;
    std::optional<bool> includeQualifiers;
    std::optional<bool> includeClassOrigin;
    std::optional<bool> continueOnError;
    std::optional<bool> returnQueryResultClass;
    std::optional<std::uint32_t> maxObjectCount;
    std::optional<std::uint32_t> operationTimeout;  // seconds
    std::optional<std::string> enumerationContext;
    std::optional<std::string> queryLanguage;  // QueryLanguage or FilterQueryLanguage
    std::optional<std::string> query;          // Query or FilterQuery
    bool filterQuery = false;                  // the query came as FilterQuery
    // ObjectName of the association calls: a class or an instance.
    std::optional<std::string> objectClass;
    std::optional<CimInstanceName> objectInstance;
    std::optional<std::string> assocClass;
    std::optional<std::string> resultClass;
    std::optional<std::string> role;
    std::optional<std::string> resultRole;
    std::optional<std::string> qualifierName;
    std::string parameterError;
};

// Throws CimProtocolError (400 request-not-well-formed, 400
// request-not-valid, 400 unsupported-cim-version / -dtd-version /
// -protocol-version, 501 multiple-requests-unsupported).
CimRequest ParseCimRequest(std::string_view body);

}  // namespace hvk::server::internal
