#pragma once
// A proxy node for tests: the fake Data Plane API whose every commit is checked by the real
// `haproxy -c` on the rendered configuration, as the real API has HAProxy check it.

#include <memory>
#include <string>

#include "internal/fsutil/temp_dir_test_support.hpp"
#include "tests/fakes/dataplane/dataplane.hpp"
#include "tests/haproxy/render.hpp"

namespace vyr::tests::haproxy {

using fsutil::testing::TempDir;

// The text of the shipped base configuration, packaging/haproxy/haproxy.cfg.
std::string BaseConfig();

class CheckedNode {
 public:
  // `options.dir` and `options.baseConfig` are filled in by the node.
  explicit CheckedNode(RenderOptions options = {});

  fakes::dataplane::DataplaneFake& fake() { return *fake_; }
  std::string url() { return fake_->server().url(); }
  // Renders the committed state into the node's directory; returns the cfg path or "".
  std::string render(std::string& error);
  // Renders the committed state and checks it; empty when HAProxy accepts it.
  std::string check();
  std::string dir() const { return dir_.path().string(); }

 private:
  TempDir dir_{"vyr-haproxy"};
  TempDir scratch_{"vyr-haproxy"};  // commit checks render here
  RenderOptions options_;
  std::unique_ptr<fakes::dataplane::DataplaneFake> fake_;
};

}  // namespace vyr::tests::haproxy
