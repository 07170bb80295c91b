#pragma once
// The result of a change that plans: the stored record, and the error of the planning run
// that followed. A failed plan leaves the change stored; callers still treat it as failure.

#include "internal/errs/error.hpp"

namespace vyr::core::services {

template <typename T>
struct Planned {
  T record;
  errs::Error plan;
};

}  // namespace vyr::core::services
