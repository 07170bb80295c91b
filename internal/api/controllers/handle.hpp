#pragma once
// A controller method as a route endpoint (the endpoint keeps the controller alive), and the
// JSON of record lists.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/router/routes.hpp"
#include "internal/core/domain/json.hpp"

namespace vyr::api::controllers {

template <typename C>
Endpoint Handle(std::shared_ptr<C> controller, errs::Error (C::*method)(Context&)) {
  return [controller = std::move(controller), method](Context& c) { return ((*controller).*method)(c); };
}

// A list of records in their JSON form ([] when empty).
template <core::domain::Described T>
std::string RecordsJSON(const std::vector<T>& items) {
  json::Writer w;
  w.beginArray();
  if (items.empty()) return w.endArray().take();
  core::domain::WriteJSON(w, items.front());
  // Records of a kind are about the same size: room for all of them after the first, with an
  // eighth to spare, so that a long list is written without copying what it holds so far.
  const std::size_t first = w.str().size();
  w.reserve(first + (items.size() - 1) * (first + first / 8) + 64);
  for (std::size_t i = 1; i < items.size(); ++i) core::domain::WriteJSON(w, items[i]);
  w.endArray();
  return w.take();
}

}  // namespace vyr::api::controllers
