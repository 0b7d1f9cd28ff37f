#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/cim/WbemRequestRunner.h"
#include "server/http/WbemRoutes.h"

namespace hvk::server {

namespace internal {
class CimEnumerations;
class CimIndications;
}  // namespace internal

// Answers one CIM operation request: parses it, calls run once per class it
// needs instances of and writes the response. Never throws for anything the
// client sent. The pull operations keep their contexts in enumerations; the
// first form uses one store for the whole process.
// Lookups of processes by pid go to narrowed where it takes them. The
// instance operations on the indication classes of root/interop go to
// indications; without, those classes are unknown there.
WbemReply HandleCimPost(const WbemPost& post, const WbemRequestRunner& run,
                        const WbemProcessRunner& narrowed = {},
                        internal::CimIndications* indications = nullptr);
WbemReply HandleCimPost(const WbemPost& post, const WbemRequestRunner& run,
                        internal::CimEnumerations& enumerations,
                        const WbemProcessRunner& narrowed = {},
                        internal::CimIndications* indications = nullptr);

}  // namespace hvk::server
