#pragma once
// One "request" record per answered request, at a level chosen by its status; a request whose
// handler throws passes through here to the recovery step and gets no line.

#include <memory>
#include <string>
#include <string_view>

#include "internal/api/router/routes.hpp"
#include "internal/logging/logger.hpp"

namespace vyr::api::middlewares {

// 500 and above error, 400-499 warn, everything else info.
logging::Level LevelFor(int status);

// The raw query with the value of every `token` parameter emptied, so that a metrics token
// given in the query never reaches the log.
std::string RedactQuery(std::string_view rawQuery);

Step AccessLog(std::shared_ptr<const logging::Logger> logger);

}  // namespace vyr::api::middlewares
