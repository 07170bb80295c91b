#include <cstdio>
#include <cstring>

#include "internal/version/release.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("%s %s\n", vyr::version::kProduct.data(), vyr::version::VersionWithBuild().c_str());
    return 0;
  }
  return 0;
}
