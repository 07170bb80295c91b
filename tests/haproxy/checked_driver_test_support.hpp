#pragma once
// The fixture of the tests that drive the HAProxy driver against a checked node: the fake Data
// Plane API whose every commit the real `haproxy -c` checks, and the driver pointed at it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "internal/drivers/haproxy/haproxy.hpp"
#include "internal/lifecycle/context.hpp"
#include "tests/haproxy/node.hpp"

namespace vyr::tests::haproxy {

class CheckedDriverTest : public ::testing::Test {
 protected:
  CheckedDriverTest() : driver_(node_.url(), "", "", true) {}

  void SetUp() override {
    if (HAProxyPath().empty()) GTEST_SKIP() << "haproxy is not installed";
  }

  // A path rule of a host reached by two names, one with a port.
  static drivers::PathRule rule(std::string match, std::string path, std::string action, std::int64_t status = 0) {
    drivers::PathRule r;
    r.Hosts = {"shop.example", "api.shop.example:8443"};
    r.Match = std::move(match);
    r.Path = std::move(path);
    r.Action = std::move(action);
    r.Status = status;
    return r;
  }

  CheckedNode node_;
  drivers::haproxy::HAProxy driver_;
  lifecycle::Context ctx_ = lifecycle::Context::Background();
};

}  // namespace vyr::tests::haproxy
