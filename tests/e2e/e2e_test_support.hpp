/*
 * Wires a test world's repositories, its box and the caller's planner and event repository into
 * the dependencies of a reconciler. Planner and events are passed on as plain pointers, so they
 * must outlive each reconciler built from the result.
 */
#pragma once
// The reconciler the end-to-end roads run: over the world's repositories, with the real
// failover, one cycle's drift check per new reconciler, and every error line a test failure.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "internal/core/reconcile/failover.hpp"
#include "internal/core/reconcile/planner.hpp"
#include "internal/core/reconcile/planner_test_support.hpp"
#include "internal/core/reconcile/reconciler.hpp"

namespace vyr::tests::e2e {

inline core::reconcile::ReconcilerDeps FailingReconcilerDeps(core::reconcile::testing::World& w,
                                                             core::reconcile::StatePlanner& planner,
                                                             storage::repositories::EventRepository& events) {
  namespace reconcile = core::reconcile;
  // Both periods are far longer than a test runs, so a reconciler that is kept for a second cycle
  // does not repeat its full check; a test that wants one each cycle sets FullReconcile to zero in
  // the returned value.
  reconcile::ReconcilerDeps deps{.proxyNodes = *w.proxyNodes,
                                 .dnsNodes = *w.dnsNodes,
                                 .objects = *w.objects,
                                 .certificates = *w.certificates,
                                 .box = w.box,
                                 .planner = &planner,
                                 .failover = std::make_shared<reconcile::Failover>(reconcile::FailoverDeps{
                                     w.sites.get(), w.proxyNodes.get(), w.dnsNodes.get(), &events, nullptr, nullptr}),
                                 .options = {std::chrono::hours(24), std::chrono::hours(1)}};
  // ADD_FAILURE is not fatal: the cycle runs on, and each further error line is reported too.
  deps.logger = std::make_shared<logging::Logger>(logging::Level::Error,
                                                  [](std::string_view l) { ADD_FAILURE() << l; });
  return deps;
}

}  // namespace vyr::tests::e2e
