#pragma once
// The driver against a fresh fake Data Plane API, for the driver's tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/drivers/haproxy/haproxy.hpp"
#include "internal/lifecycle/context.hpp"
#include "tests/fakes/dataplane/dataplane.hpp"

namespace vyr::drivers::haproxy {

inline const std::string kP = "/v3/services/haproxy";

class DriverTest : public ::testing::Test {
 protected:
  explicit DriverTest(fakes::ServerOptions options = {})
      : fake_(options), driver_(startFake(), options.user, options.password, true) {}

  std::string startFake() {
    EXPECT_TRUE(fake_.server().start());
    return fake_.server().url();
  }
  // "METHOD path?query" of every logged request.
  std::vector<std::string> sequence() {
    std::vector<std::string> out;
    for (const auto& r : fake_.server().requests()) {
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return out;
  }
  // The next request of `method` to `path` is answered with `status` and `body`.
  void fail(const std::string& method, const std::string& path, int status, std::string body = "") {
    fakes::Fault f;
    f.status = status;
    f.body = std::move(body);
    fake_.server().addFault(method, path, f);
  }
  static Server server(std::string name, std::string address, std::int64_t port = 80) {
    Server s;
    s.Name = std::move(name);
    s.Address = std::move(address);
    s.Port = port;
    s.Weight = 100;
    s.State = "ready";
    return s;
  }

  fakes::dataplane::DataplaneFake fake_;
  HAProxy driver_;
  lifecycle::Context ctx_ = lifecycle::Context::Background();
};

}  // namespace vyr::drivers::haproxy
