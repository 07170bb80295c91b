// The driver of a fuzz target in builds without libFuzzer: the target's seeds, then inputs
// mutated from them by a fixed random sequence (bytes flipped, inserted, dropped, repeated,
// two seeds spliced). A cheap run for every `make test`; the fuzz preset searches for real.
//
//   <target>_smoke [inputs]   (default: 3000)

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

std::vector<std::string> FuzzSeeds();
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void Run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string Mutated(const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  std::string s = seeds[pick(seeds.size())];
  const std::size_t steps = 1 + pick(4);
  for (std::size_t i = 0; i < steps; ++i) {
    const std::size_t at = pick(s.size() + 1);
    switch (pick(5)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1: s.insert(at, 1, static_cast<char>(rng())); break;
      case 2:
        if (at < s.size()) s.erase(at, 1 + pick(8));
        break;
      case 3:
        if (at < s.size()) s.insert(at, s.substr(at, 1 + pick(16)));
        break;
      default: {
        const std::string& other = seeds[pick(seeds.size())];
        const std::size_t from = pick(other.size() + 1);
        s = s.substr(0, at) + other.substr(from);
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const long inputs = argc > 1 ? std::atol(argv[1]) : 3000;
  std::vector<std::string> seeds = FuzzSeeds();
  seeds.emplace_back();
  for (const auto& s : seeds) Run(s);
  std::mt19937_64 rng(20261217);
  for (long i = 0; i < inputs; ++i) Run(Mutated(seeds, rng));
  std::printf("%zu seeds, %ld mutated inputs\n", seeds.size(), inputs);
  return 0;
}
