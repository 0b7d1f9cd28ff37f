// The query parser on arbitrary text: it ends with a query or a
// CimQueryError whose position lies within the text (or just past it). A
// query's canonical text parses to the same text again, and a query that fits
// its class evaluates on an instance with and without NULLs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/CIMDateTime.h"
#include "host/CIMValue.h"
#include "server/cim/CimQuery.h"

using namespace hvk::server;
using namespace hvk::server::internal;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

const NZORHVK20::TCIMValue* Lookup(std::string_view name, bool nulls) {
    static const NZORHVK20::TCIMValue handle(std::string("42"));
    static const NZORHVK20::TCIMValue user(std::string("r%o_t'"));
    static const NZORHVK20::TCIMValue priority(20u);
    static const NZORHVK20::TCIMValue size(4194304ull);
    static const NZORHVK20::TCIMValue state(static_cast<unsigned short>(2));
    static const NZORHVK20::TCIMValue created = [] {
        NZORHVK20::TCIMDateTime when;
        when.Set(2026, 12, 22, 10, 11, 12, 0, 60);
        return NZORHVK20::TCIMValue(when);
    }();
    if (nulls) return nullptr;
    if (name == "Handle" || name == "Name" || name == "CSName") return &handle;
    if (name == "User") return &user;
    if (name == "Priority") return &priority;
    if (name == "WorkingSetSize" || name == "KernelModeTime") return &size;
    if (name == "ExecutionState") return &state;
    if (name == "CreationDate") return &created;
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CimQuery query;
    try {
        query = ParseCimQuery(text);
    } catch (const CimQueryError& error) {
        Check(error.Position() >= 1 && error.Position() <= size + 1);
        return 0;
    }
    const std::string canonical = CimQueryText(query);
    try {
        Check(CimQueryText(ParseCimQuery(canonical)) == canonical);
    } catch (const CimQueryError&) {
        Check(false);
    }
    const ClassFact* fact = FindClass(query.className);
    if (!fact) return 0;
    try {
        CheckCimQuery(query, *fact);
    } catch (const CimQueryError& error) {
        Check(error.Position() >= 1 && error.Position() <= size + 1);
        return 0;
    }
    for (bool nulls : {false, true}) {
        CimQueryMatches(query, *fact,
                        [nulls](std::string_view name) { return Lookup(name, nulls); });
    }
    return 0;
}
