#pragma once

#include <string>

#include "catalog/ClassCatalog.h"

namespace hvk::server::internal {

// EnumerateQualifiers and GetQualifier: the declarations of the qualifiers
// the catalog uses (kQualifierDecls), the same in every namespace.
std::string EnumerateQualifierDeclarations(const std::string& messageId, const std::string& method);
std::string GetQualifierDeclaration(const std::string& messageId, const std::string& method,
                                    const QualifierDeclFact& declaration);

}  // namespace hvk::server::internal
