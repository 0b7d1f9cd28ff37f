#pragma once

#include "server/http/WbemRoutes.h"
#include "server/metrics/Metrics.h"

namespace hvk::server {

// The handler of GET /metrics for WbemServerOptions::getRoutes: each call
// one ScrapeMetrics with the request's Accept header; scrapes that wait at
// the same time share one inventory.
WbemGetHandler MetricsRoute(EMetricsMode mode, MetricsInventory inventory);

}  // namespace hvk::server
