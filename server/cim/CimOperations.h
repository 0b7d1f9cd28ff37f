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
}  // namespace internal

// Answers one CIM operation request: parses it, calls run once per class it
// needs instances of and writes the response. Never throws for anything the
// client sent. The pull operations keep their contexts in enumerations; the
// first form uses one store for the whole process.
// Lookups of processes by pid go to narrowed where it takes them.
WbemReply HandleCimPost(const WbemPost& post, const WbemRequestRunner& run,
                        const WbemProcessRunner& narrowed = {});
WbemReply HandleCimPost(const WbemPost& post, const WbemRequestRunner& run,
                        internal::CimEnumerations& enumerations,
                        const WbemProcessRunner& narrowed = {});

}  // namespace hvk::server
