// vyr_fake_adguard: the AdGuard Home fake as a program, for end-to-end tests.
#include "tests/fakes/adguard/fake_adguard.hpp"

int main(int argc, char** argv) {
  return vyr::fakes::RunStandalone(argc, argv, "vyr_fake_adguard", [](vyr::fakes::ServerOptions o) {
    return std::unique_ptr<vyr::fakes::FakePeer>(std::make_unique<vyr::fakes::FakeAdGuard>(std::move(o)));
  });
}
