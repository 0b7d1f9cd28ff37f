#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/ClassCatalog.h"

namespace hvk::server::internal {

// A catalog class laid out for the server: every property of its chain in
// catalog order, with the class that gives it, and look-ups by name. Built
// once per class, shared by every request.
struct CimPropertyView {
    const PropertyFact* fact;
    const ClassFact* origin;  // the class that defines or overrides it last
};

class CimClassView {
public:
    explicit CimClassView(const ClassFact& fact);

    const ClassFact& Fact() const noexcept { return *fact_; }
    const std::vector<CimPropertyView>& Properties() const noexcept { return properties_; }
    // Indices of the key properties, in the order they were declared keys.
    const std::vector<std::size_t>& Keys() const noexcept { return keys_; }
    // The index of a property spelled exactly as the catalog spells it.
    std::optional<std::size_t> IndexOf(std::string_view exactName) const;
    // The index of a property named in any case.
    std::optional<std::size_t> Find(std::string_view name) const;

private:
    const ClassFact* fact_;
    std::vector<CimPropertyView> properties_;
    std::vector<std::size_t> keys_;
    std::unordered_map<std::string_view, std::size_t> byName_;
};

const CimClassView& ViewOf(const ClassFact& fact);

// Which properties of one class's instances go into a reply, by view index.
using CimSelection = std::vector<bool>;

// The classes under base (itself included) visible in the namespace
// (CatalogNamespace bits) whose instances someone makes, in catalog order.
std::vector<const ClassFact*> InstanceClassesBelow(const ClassFact& base, unsigned nameSpace);

// True for a class whose Handle is a process's pid (the process classes
// and the statistics class): a lookup by Handle can be narrowed to the pid.
bool HandleIsPid(const ClassFact& fact);

// The pid a Handle names as plug-ins write it (decimal, no sign, no leading
// zero); nullopt for any other text, which names no process.
std::optional<pid_t> PidOfHandle(std::string_view text);

}  // namespace hvk::server::internal
