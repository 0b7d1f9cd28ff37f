#pragma once

#include <memory>
#include <string>

#include "server/http/WbemRoutes.h"
#include "server/metrics/Metrics.h"

namespace hvk::server {

// The handler of /metrics for WbemServerOptions::getRoutes: GET runs one
// ScrapeMetrics with the request's Accept header (scrapes that wait at the
// same time share one inventory, and its counters count once); HEAD answers
// the same without the body; other methods 405 with Allow. The counters of
// the groups live as long as the handler.
WbemGetHandler MetricsRoute(MetricsSettings settings, MetricsInventory inventory);

// ExporterConfig::FromFile, for MetricsSettings::config; throws as it does.
std::shared_ptr<const ExporterConfig> LoadMetricsConfig(const std::string& path);

}  // namespace hvk::server
