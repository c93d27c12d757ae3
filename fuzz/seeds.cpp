#include "seeds.h"

#include "value_codecs.h"

namespace ulogi::fuzz {
namespace {

std::vector<Seed> ValueDecoderSeeds() {
  std::vector<Seed> seeds;
  const auto& codecs = Codecs();
  for (std::size_t selector = 0; selector < codecs.size(); ++selector) {
    int n = 0;
    for (auto& encoding : codecs[selector].seeds()) {
      Seed seed{std::string(codecs[selector].name) + "-" + std::to_string(n++), {}};
      seed.bytes.push_back(static_cast<std::uint8_t>(selector));
      seed.bytes.insert(seed.bytes.end(), encoding.begin(), encoding.end());
      seeds.push_back(std::move(seed));
    }
  }
  return seeds;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<Seed>>> AllSeeds() {
  return {{"value_decoders", ValueDecoderSeeds()}};
}

}  // namespace ulogi::fuzz
