// vyr_fake_routeros: the RouterOS REST fake as a program, for end-to-end tests. The node's
// endpoint URL is the printed address followed by "/rest".
#include "tests/fakes/routeros/fake_routeros.hpp"

int main(int argc, char** argv) {
  return vyr::fakes::RunStandalone(argc, argv, "vyr_fake_routeros", [](vyr::fakes::ServerOptions o) {
    return std::unique_ptr<vyr::fakes::FakePeer>(std::make_unique<vyr::fakes::FakeRouterOS>(std::move(o)));
  });
}
