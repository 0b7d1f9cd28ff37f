#pragma once

#include <vector>

#include "catalog/ClassCatalog.h"
#include "server/cim/CimXml.h"

namespace hvk::server::internal {

// The instances the server makes itself, for the interop namespace: one
// CIM_ObjectManager (this server), one CIM_Namespace for each name a
// namespace answers to (root/cimv2, root/interop and its alias interop), and
// one CIM_RegisteredProfile: DMTF Profile Registration 1.0.0. Every key is
// written.
std::vector<CimInstanceData> ServerInstances(const ClassFact& fact);

// Whether instances of the class conform to the registered profiles
// (CIM_ElementConformsToProfile): the object manager alone.
bool IsConformingElement(const ClassFact& fact);

}  // namespace hvk::server::internal
