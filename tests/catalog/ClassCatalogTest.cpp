// The catalog's own rules, checked over every entry, so that a class added
// later cannot break the look-ups the runner and the server rely on.
#include "catalog/ClassCatalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// Folds ASCII letters only, whatever the locale. The sets below hold names in this form, so two
// spellings that differ only in case count as the same name.
std::string Lower(std::string_view name) {
    std::string text(name);
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// Walks the catalog in its listed order, which matters: the set of seen names holds only what came
// up to the current entry. Most checks are EXPECT, so one run reports the faults of many classes,
// each under its own trace.
TEST(ClassCatalog, EveryEntryIsConsistent) {
    std::set<std::string> seen;
    for (const ClassFact& fact : kClasses) {
        SCOPED_TRACE(std::string(fact.name));
        EXPECT_TRUE(seen.insert(Lower(fact.name)).second) << "listed twice";
        // The superclass comes first, so a class sees its whole chain.
        if (!fact.superclass.empty()) {
            EXPECT_TRUE(seen.count(Lower(fact.superclass))) << fact.superclass << " not before";
        }
        // The namespaces are a bit mask; with no bit set the class would be visible nowhere.
        EXPECT_NE(fact.namespaces, 0u);
        const ClassFact* super = FindClass(fact.superclass);
        if (super) {
            // The superclass must be visible in at least the namespaces of the class. With masks 3
            // above and 1 below, 3 & 1 is 1 and passes; with 2 above, 2 & 1 is 0 and fails.
            EXPECT_EQ(super->namespaces & fact.namespaces, fact.namespaces) << "superclass hidden";
            // Association passes to every subclass and cannot be taken back.
            EXPECT_EQ(super->qualifiers & kAssociation, fact.qualifiers & kAssociation);
            // Compared for equality, so it fails both when a subclass drops the bit and when it
            // adds one that its superclass lacks.
            EXPECT_EQ(super->qualifiers & kIndication, fact.qualifiers & kIndication);
        }
        std::set<std::string> own;
        for (const PropertyFact& property : fact.properties) {
            EXPECT_TRUE(own.insert(Lower(property.name)).second) << property.name << " twice";
            const bool inherited = super && FindProperty(*super, property.name);
            // Holds in both directions: a property that repeats an inherited one must carry the
            // flag, and one that is new in its class must not.
            EXPECT_EQ(property.overrides, inherited) << property.name;
            EXPECT_FALSE(property.description.empty()) << property.name;
            EXPECT_FALSE(property.embeddedObject && property.type != CimType::kString)
                << property.name;
            const ValueMapFact& map = property.valueMap;
            // A value map may come without names. Where names are given they pair with the codes
            // by position, so the two lists need the same length.
            if (!map.values.empty()) {
                EXPECT_EQ(map.values.size(), map.valueMap.size()) << property.name;
            }
            for (std::string_view entry : map.valueMap) {
                // The entries of a string property are free text; for other types they must parse
                // as a code or a range.
                if (property.type != CimType::kString) {
                    EXPECT_TRUE(IsValueMapEntry(entry)) << property.name << ": " << entry;
                }
            }
            // A reference names a class visible wherever its association is.
            const bool reference = property.type == CimType::kReference;
            // A reference must name its class, and a property of another type must not name one.
            EXPECT_EQ(reference, !property.referenceClass.empty()) << property.name;
            EXPECT_FALSE(reference && !(fact.qualifiers & kAssociation)) << property.name;
            if (reference) {
                const ClassFact* target = FindClass(property.referenceClass);
                // ASSERT, because the next line dereferences the target; a failure here ends the
                // whole test, not just this entry.
                ASSERT_NE(target, nullptr) << property.name;
                EXPECT_EQ(target->namespaces & fact.namespaces, fact.namespaces) << property.name;
            }
        }
        // What a source writes is the class's, once each; a plug-in writes every key.
        std::set<std::string> written;
        for (std::string_view name : fact.written) {
            EXPECT_TRUE(FindProperty(fact, name)) << name << " is not a property";
            EXPECT_TRUE(written.insert(Lower(name)).second) << name << " written twice";
        }
        // An entry without a source writes nothing, and an entry with one must write at least one
        // property.
        EXPECT_EQ(fact.written.empty(), fact.source == ClassSource::kNone);
        // Requests are routed by the plug-in's name: a plug-in class names one.
        EXPECT_EQ(fact.plugin.empty(), fact.source != ClassSource::kPlugin);
        // The rest concerns classes with a source. They must be concrete, and the walk includes
        // inherited properties, so a key defined far up the chain must be written too.
        if (fact.source == ClassSource::kNone) continue;
        EXPECT_FALSE(fact.abstract);
        ForEachProperty(fact, [&](const PropertyFact& property, const ClassFact&) {
            if (property.key) {
                EXPECT_TRUE(written.count(Lower(property.name))) << property.name;
            }
        });
    }
}

// The Unix process class reports every property of ZORQM_Process, in the same
// order and with the same type, so that the two never read differently.
TEST(ClassCatalog, TheUnixProcessClassWritesTheProcessClassFirst) {
    const ClassFact* process = FindClass(kProcessClassName);
    const ClassFact* unixClass = FindClass(kUnixProcessClassName);
    ASSERT_NE(process, nullptr);
    ASSERT_NE(unixClass, nullptr);
    EXPECT_TRUE(IsSubclassOf(*unixClass, *FindClass("CIM_UnixProcess")));
    // Strictly more, so the loop can index both lists by the length of the shorter one, and the
    // Unix class must add something of its own.
    ASSERT_GT(unixClass->written.size(), process->written.size());
    for (std::size_t i = 0; i < process->written.size(); ++i) {
        const std::string_view name = process->written[i];
        // Compared by position, not by membership: a property inserted among the first ones of
        // either class breaks this, while one appended to the Unix class does not.
        EXPECT_EQ(unixClass->written[i], name);
        const PropertyFact* mine = FindProperty(*unixClass, name);
        ASSERT_NE(mine, nullptr) << name;
        EXPECT_EQ(mine->type, FindProperty(*process, name)->type) << name;
        EXPECT_EQ(mine->array, FindProperty(*process, name)->array) << name;
    }
    EXPECT_TRUE(FindProperty(*unixClass, "Parameters")->array);
}

// The odd case of the name is deliberate: the look-up must ignore case, yet the fact it returns
// carries the catalog's own spelling.
TEST(ClassCatalog, PropertiesComeSuperclassFirstWithTheMostDerivedFact) {
    const ClassFact* process = FindClass("zorqm_PROCESS");
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->name, kProcessClassName);
    std::vector<std::string> names, origins;
    ForEachProperty(*process, [&](const PropertyFact& property, const ClassFact& origin) {
        names.emplace_back(property.name);
        origins.emplace_back(origin.name);
    });
    // ASSERT, since front and back need a list that is not empty.
    ASSERT_GE(names.size(), 6u);
    EXPECT_EQ(names.front(), "InstanceID");
    EXPECT_EQ(names.back(), "User");
    EXPECT_EQ(origins.back(), kProcessClassName);
    // Name is first defined by CIM_ManagedSystemElement; CIM_Process gives it again.
    const auto name = std::find(names.begin(), names.end(), "Name") - names.begin();
    // The overridden property keeps the place of its first definition, right after InstallDate,
    // while its reported origin is the class that gave it last.
    EXPECT_EQ(names[name - 1], "InstallDate");
    EXPECT_EQ(origins[name], "CIM_Process");
    // A set as large as the list shows that an overridden property is visited once, not once for
    // each class that defines it.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());

    const ClassFact* element = FindClass("CIM_ManagedElement");
    ASSERT_NE(element, nullptr);
    EXPECT_TRUE(IsSubclassOf(*process, *element));
    // The order of the arguments counts: the class comes first, its possible ancestor second.
    EXPECT_FALSE(IsSubclassOf(*element, *process));
    // Look-ups go up the chain and not down, so a property that a subclass adds is unknown to the
    // root.
    EXPECT_EQ(FindProperty(*element, "Name"), nullptr);
    EXPECT_EQ(FindProperty(*process, "WORKINGSETSIZE")->unit, "Bytes");
}

// Each declared association names two reference roles of its class, and key
// links from the `from` end's keys to every key of the `to` end.
TEST(ClassCatalog, EveryAssociationJoinsKeysOfItsEnds) {
    // A concrete association has its own declaration or a declared subclass
    // (CIM_SystemComponent, through CIM_InstalledOS).
    for (const ClassFact& fact : kClasses) {
        if (!(fact.qualifiers & kAssociation) || fact.abstract) continue;
        bool declared = false;
        for (const AssociationFact& association : kAssociations) {
            const ClassFact* declaredClass = FindClass(association.association);
            // The declared class may be the entry itself or lie below it, so this relies on
            // IsSubclassOf holding for a class and itself.
            declared = declared || (declaredClass && IsSubclassOf(*declaredClass, fact));
        }
        EXPECT_TRUE(declared) << fact.name << " not declared";
    }
    std::set<std::string> declared;
    for (const AssociationFact& association : kAssociations) {
        SCOPED_TRACE(std::string(association.association));
        EXPECT_TRUE(declared.insert(Lower(association.association)).second) << "declared twice";
        const ClassFact* fact = FindClass(association.association);
        ASSERT_NE(fact, nullptr);
        EXPECT_TRUE(fact->qualifiers & kAssociation);
        EXPECT_FALSE(fact->abstract);
        const PropertyFact* from = FindProperty(*fact, association.fromRole);
        const PropertyFact* to = FindProperty(*fact, association.toRole);
        // Both pointers must differ: a declaration that gives the same role twice would find one
        // property twice. The asserts here also protect the dereferences that follow.
        ASSERT_TRUE(from && to && from != to);
        ASSERT_EQ(from->type, CimType::kReference);
        ASSERT_EQ(to->type, CimType::kReference);
        EXPECT_TRUE(from->key && to->key);
        // A declaration may leave its key links out; what follows applies only to those that list
        // some.
        if (association.keys.empty()) continue;
        const ClassFact* fromClass = FindClass(from->referenceClass);
        const ClassFact* toClass = FindClass(to->referenceClass);
        ASSERT_TRUE(fromClass && toClass);
        std::set<std::string> linked;
        for (const KeyLink& link : association.keys) {
            const PropertyFact* source = FindProperty(*fromClass, link.from);
            const PropertyFact* target = FindProperty(*toClass, link.to);
            EXPECT_TRUE(source && source->key) << link.from << " is no key of " << fromClass->name;
            EXPECT_TRUE(target && target->key) << link.to << " is no key of " << toClass->name;
            if (source && target) {
                // A link equates the two key values, so they must have the same type.
                EXPECT_EQ(source->type, target->type) << link.from;
            }
            // Only the target side must be unique: one source key may feed several target keys,
            // but a target key fed twice would have two values.
            EXPECT_TRUE(linked.insert(Lower(link.to)).second) << link.to << " linked twice";
        }
        // Completes the check from the other side. If the target has keys A and B and only A is
        // linked, B fails here; source keys may stay without a link.
        ForEachProperty(*toClass, [&](const PropertyFact& property, const ClassFact&) {
            if (property.key) {
                EXPECT_TRUE(linked.count(Lower(property.name))) << property.name;
            }
        });
    }
}

// Copies the views into owned strings, so that a whole list compares with a vector literal and a
// mismatch prints both.
std::vector<std::string> Strings(FactList<std::string_view> list) {
    return {list.begin(), list.end()};
}

// Value maps compared with the schema's lists, written here from the schema.
TEST(ClassCatalog, ValueMapsAreTheSchemas) {
    const ValueMapFact& state =
        FindProperty(*FindClass(kProcessClassName), "ExecutionState")->valueMap;
    // Both lists are compared whole and in order, because position ties code to name: code 5 is
    // the sixth entry, Suspended Blocked.
    EXPECT_EQ(Strings(state.valueMap), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6",
                                                                 "7", "8", "9", "10", "11"}));
    EXPECT_EQ(
        Strings(state.values),
        (std::vector<std::string>{"Unknown", "Other", "Ready", "Running", "Blocked",
                                  "Suspended Blocked", "Suspended Ready", "Terminated", "Stopped",
                                  "Growing", "Ready But Relinquished Processor", "Hung"}));
    // The names the runner and the metrics use are the map's.
    for (const ValueName& written : kExecutionStates) {
        // Guards against a second table drifting apart: each code there must give the same name
        // through the map.
        EXPECT_EQ(written.name, ValueNameOf(state, written.code)) << written.code;
    }

    const ClassFact* os = FindClass("CIM_OperatingSystem");
    ASSERT_NE(os, nullptr);
    const ValueMapFact& osType = FindProperty(*os, "OSType")->valueMap;
    EXPECT_EQ(osType.valueMap.size(), 114u);
    EXPECT_EQ(ValueNameOf(osType, 36), "LINUX");
    EXPECT_EQ(ValueNameOf(osType, 113), "Microsoft Windows Server 8");
    // A code that the map does not cover gives an empty name, not an error.
    EXPECT_EQ(ValueNameOf(osType, 114), "");
    EXPECT_EQ(FindProperty(*os, "CurrentTimeZone")->type, CimType::kSInt16);
    EXPECT_EQ(FindProperty(*os, "CurrentTimeZone")->unit, "Minutes");
    EXPECT_EQ(FindProperty(*os, "FreePhysicalMemory")->unit, "KiloBytes");

    // Codes, a range and ".." for the rest.
    const ValueMapFact& dedicated =
        FindProperty(*FindClass("CIM_ComputerSystem"), "Dedicated")->valueMap;
    EXPECT_EQ(ValueNameOf(dedicated, 0), "Not Dedicated");
    EXPECT_EQ(ValueNameOf(dedicated, 38), "Ethernet Switch");
    EXPECT_EQ(ValueNameOf(dedicated, 39), "DMTF Reserved");
    EXPECT_EQ(ValueNameOf(dedicated, 32568), "Vendor Reserved");
    EXPECT_EQ(ValueNameOf(dedicated, 65535), "Vendor Reserved");
    // The neighbour of 32568 on the other side: 32567 still falls to the catch-all entry, so the
    // range starts exactly at its lower bound.
    EXPECT_EQ(ValueNameOf(dedicated, 32567), "DMTF Reserved");

    const ValueMapFact& organization =
        FindProperty(*FindClass("CIM_RegisteredProfile"), "RegisteredOrganization")->valueMap;
    EXPECT_EQ(organization.valueMap[0], "1");
    // The first code is 1, so a code is not an index: 21 used as one would land on this catch-all
    // instead of The Green Grid. Code 0 is not listed and therefore does fall to it.
    EXPECT_EQ(organization.valueMap[21], "..");
    EXPECT_EQ(ValueNameOf(organization, 2), "DMTF");
    EXPECT_EQ(ValueNameOf(organization, 11), "SNIA");
    EXPECT_EQ(ValueNameOf(organization, 21), "The Green Grid");
    EXPECT_EQ(ValueNameOf(organization, 0), "DMTF Reserved");

    // A range may lack its lower end, its upper end or both.
    for (const char* entry : {"0", "113", "..", "32568..65535", "10..", "..9"}) {
        EXPECT_TRUE(IsValueMapEntry(entry)) << entry;
    }
    // Refused are empty text, letters, a range that runs downwards, a third dot and a sign.
    for (const char* entry : {"", "x", "9..1", "1...2", "-1", "1..x"}) {
        EXPECT_FALSE(IsValueMapEntry(entry)) << entry;
    }
}

// Every qualifier the catalog writes has a declaration that allows it there.
TEST(ClassCatalog, QualifiersAreDeclared) {
    // One row for each qualifier, with the kind of element it is written on and the type of its
    // value.
    struct Use {
        const char* name;
        unsigned scope;
        CimType type;
    } uses[] = {
        {"Abstract", kScopeClass, CimType::kBoolean},
        {"Association", kScopeAssociation, CimType::kBoolean},
        {"Aggregation", kScopeAssociation, CimType::kBoolean},
        {"Composition", kScopeAssociation, CimType::kBoolean},
        {"Description", kScopeProperty, CimType::kString},
        {"Key", kScopeReference, CimType::kBoolean},
        {"Override", kScopeReference, CimType::kString},
        {"Units", kScopeProperty, CimType::kString},
        {"ValueMap", kScopeProperty, CimType::kString},
        {"Values", kScopeProperty, CimType::kString},
        {"Aggregate", kScopeReference, CimType::kBoolean},
        {"Weak", kScopeReference, CimType::kBoolean},
        {"Min", kScopeReference, CimType::kUInt32},
        {"Max", kScopeReference, CimType::kUInt32},
        {"Indication", kScopeIndication, CimType::kBoolean},
        {"EmbeddedObject", kScopeProperty, CimType::kBoolean},
    };
    for (const Use& use : uses) {
        const QualifierDeclFact* decl = FindQualifierDecl(use.name);
        ASSERT_NE(decl, nullptr) << use.name;
        // The declaration may allow more scopes than this one; only the tested bit has to be
        // there.
        EXPECT_TRUE(decl->scopes & use.scope) << use.name;
        EXPECT_EQ(decl->type, use.type) << use.name;
    }
    // Schema facts that clients rely on: a key stays a key, Values translate.
    EXPECT_FALSE(FindQualifierDecl("key")->overridable);
    EXPECT_TRUE(FindQualifierDecl("VALUES")->array && FindQualifierDecl("Values")->translatable);
    // Abstract must not pass down, or no concrete class could derive from an abstract one.
    EXPECT_FALSE(FindQualifierDecl("Abstract")->toSubclass);
    // Every row above was found, and the rows have distinct names, so equal sizes leave no
    // declaration without a row. A new declaration therefore needs a new row here.
    EXPECT_EQ(std::size(kQualifierDecls), std::size(uses)) << "a declaration nothing uses";
}

}  // namespace
