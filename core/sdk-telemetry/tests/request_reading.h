#pragma once

#include <map>
#include <string>

#include "core/sdk-telemetry/otlp_metrics.pb.h"

namespace zav::telemetry::testing {

// The metrics of a one-resource, one-scope request by name.
inline std::map<std::string, otlp::Metric> metrics_by_name(const otlp::ExportMetricsServiceRequest& request) {
    std::map<std::string, otlp::Metric> metrics;
    for (const auto& resource : request.resource_metrics()) {
        for (const auto& scope : resource.scope_metrics()) {
            for (const auto& metric : scope.metrics()) metrics[metric.name()] = metric;
        }
    }
    return metrics;
}

// The only data point of a gauge or sum.
inline const otlp::NumberDataPoint& point(const otlp::Metric& metric) {
    return metric.has_sum() ? metric.sum().data_points(0) : metric.gauge().data_points(0);
}

}  // namespace zav::telemetry::testing
