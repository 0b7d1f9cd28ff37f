#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/ClassCatalog.h"
#include "server/cim/CimEnumerations.h"
#include "server/cim/CimRequest.h"
#include "server/cim/CimXml.h"

namespace hvk::server::internal {

// The association operations, answered from the keys of the instances at
// the ends of each association the catalog declares (kAssociations).

// Every instance of one class with a source that keep admits, handed over
// as its source makes them; with pids (not null), for a class whose Handle
// is a pid, only those processes need be read.
using CimClassVisitor = std::function<void(
    const ClassFact&, const std::function<bool(const NZORHVK20::TCIMPropertyList&)>& keep,
    const std::function<void(CimInstanceData&&)>& use, const std::vector<pid_t>* pids)>;

// What an association call needs of the request and of the server.
struct CimAssociationCall {
    const CimRequest& request;
    const std::string& method;  // canonical spelling
    unsigned nameSpace;         // CatalogNamespace bit
    std::string_view nsName;
    std::string_view host;
    CimClassVisitor visit;  // called at most once per class, unless narrowed to pids
    // The properties of instances of a class that the reply carries.
    std::function<CimSelection(const ClassFact&)> select;
    // Called between the items of a reply: may send what out holds and clear it.
    std::function<void(std::string& out)> spill;
    // Keeps the items of an Open in a pull context and writes the response.
    std::function<std::string(CimEnumerations::Kind, std::vector<std::string>)> open;
};

// A call that cannot be answered: a CIM error with this code.
struct CimAssociationFailure {
    ECimStatus code;
    std::string description;
};

// Associators, AssociatorNames, References, ReferenceNames and their Open
// forms, and the instance enumerations of an association class.
bool IsAssociationMethod(std::string_view method);
// True for a class with the Association qualifier.
bool IsAssociationClass(const ClassFact& fact);

// The whole response. Throws CimAssociationFailure.
std::string AnswerAssociationCall(const CimAssociationCall& call);

}  // namespace hvk::server::internal
