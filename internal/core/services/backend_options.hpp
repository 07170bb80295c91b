#pragma once
// Bounds of the backend tuning options that hosts, pools and performance profiles carry.

#include "internal/core/domain/publishing.hpp"
#include "internal/errs/error.hpp"

namespace vyr::core::services {

// Empty, or a ValidationError for the first option out of bounds (timeouts in the order
// connect, server, queue, HTTP request, keep-alive, tunnel; then retries, reuse, check
// interval, check thresholds, cookie name). The options are checked, never changed.
errs::Error ValidateOptions(const domain::BackendOptions& options);

}  // namespace vyr::core::services
