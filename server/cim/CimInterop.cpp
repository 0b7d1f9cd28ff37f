/*
 * Builds the instances that come from the server itself rather than from a plug-in: given a
 * catalog class, it returns finished property lists for the three classes it knows and an empty
 * vector for any other. The object manager and the namespaces start from the same system keys, and
 * the namespaces repeat the object manager's class and name so that clients can link them. Nothing
 * is cached, so a call builds its instances anew. They hold a pointer to the caller's ClassFact,
 * which must outlive them.
 */
#include "server/cim/CimInterop.h"

#include <string>

#include "host/CIMSchemaHelper.h"
#include "host/HVKException.h"
#include "hvk/Version.h"

namespace hvk::server::internal {

namespace {

using NZORHVK20::TCIMPropertyList;
using NZORHVK20::TCIMValue;

constexpr char kObjectManagerClass[] = "CIM_ObjectManager";
// Written as the object manager's Name and again as ObjectManagerName in the namespaces. The two
// must stay equal, or a namespace would refer to an object manager that is not listed.
constexpr char kObjectManagerName[] = "ZORQM:hvk-inventory";
// The namespace's schema: ClassInfo 1 (Other), ClassType 2 (CIM).
constexpr unsigned short kClassInfoOther = 1;
constexpr unsigned short kClassTypeCim = 2;
// CIM_RegisteredProfile.RegisteredOrganization 2: DMTF.
constexpr unsigned short kOrganizationDmtf = 2;

// The scoping system as the process instances name it.
TCIMPropertyList SystemKeys() {
    std::string name = "localhost";
    try {
        name = NZORHVK20::TCIMSchemaHelper::GetSystemName({});
    } catch (const NZORHVK20::THVKException&) {
        // No host name: the loopback name still scopes the instances.
    }
    return {{"SystemCreationClassName",
             TCIMValue(NZORHVK20::TCIMSchemaHelper::GetSystemCreationClassName({}))},
            {"SystemName", TCIMValue(name)}};
}

}  // namespace

std::vector<CimInstanceData> ServerInstances(const ClassFact& fact) {
    std::vector<CimInstanceData> instances;
    if (fact.name == kObjectManagerClass) {
        TCIMPropertyList properties = SystemKeys();
        properties.emplace_back("CreationClassName", TCIMValue(kObjectManagerClass));
        properties.emplace_back("Name", TCIMValue(kObjectManagerName));
        properties.emplace_back("ElementName", TCIMValue("hvk-inventory"));
        // Clients read the version from "version X.Y".
        properties.emplace_back(
            "Description",
            TCIMValue(std::string("hvk-inventory CIM-XML server for the process inventory, "
                                  "version ") +
                      HVK_VERSION));
        instances.push_back(CimInstanceData{&fact, std::move(properties)});
    } else if (fact.name == "CIM_Namespace") {
        // The alias gets an instance of its own, so one call returns three namespaces whose keys
        // differ in Name alone.
        for (std::string_view name : {kCimV2Namespace, kInteropNamespace, kInteropAlias}) {
            TCIMPropertyList properties = SystemKeys();
            properties.emplace_back("ObjectManagerCreationClassName",
                                    TCIMValue(kObjectManagerClass));
            properties.emplace_back("ObjectManagerName", TCIMValue(kObjectManagerName));
            properties.emplace_back("CreationClassName", TCIMValue("CIM_Namespace"));
            properties.emplace_back("Name", TCIMValue(std::string(name)));
            properties.emplace_back("ClassInfo", TCIMValue(kClassInfoOther));
            properties.emplace_back("DescriptionOfClassInfo",
                                    TCIMValue("DMTF CIM Schema " + std::string(kCimSchemaRelease)));
            properties.emplace_back("ClassType", TCIMValue(kClassTypeCim));
            properties.emplace_back("ClassTypeVersion", TCIMValue(std::string(kCimSchemaRelease)));
            instances.push_back(CimInstanceData{&fact, std::move(properties)});
        }
    } else if (fact.name == "CIM_RegisteredProfile") {
        // This class is keyed by InstanceID, so the system keys that the other two classes start
        // from are left out.
        instances.push_back(
            CimInstanceData{&fact,
                            {{"InstanceID", TCIMValue("ZORQM:DMTF+Profile Registration+1.0.0")},
                             {"RegisteredOrganization", TCIMValue(kOrganizationDmtf)},
                             {"RegisteredName", TCIMValue("Profile Registration")},
                             {"RegisteredVersion", TCIMValue("1.0.0")}}});
    }
    return instances;
}

bool IsConformingElement(const ClassFact& fact) { return fact.name == kObjectManagerClass; }

}  // namespace hvk::server::internal
