// The fake Data Plane API as a program: vyr_fake_dataplane --port 0 --user U --password P.
// GET /_fake/state dumps the whole state as JSON; PUT /_fake/state seeds it.

#include "tests/fakes/dataplane/dataplane.hpp"

int main(int argc, char** argv) {
  return vyr::fakes::RunStandalone(argc, argv, "vyr_fake_dataplane", [](vyr::fakes::ServerOptions o) {
    return std::make_unique<vyr::fakes::dataplane::DataplaneFake>(std::move(o));
  });
}
