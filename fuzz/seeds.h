// The seed inputs of every fuzz target, made with the real encoders, for
// fuzz_write_corpus. Each target's input format is described in its source.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ulogi::fuzz {

struct Seed {
  std::string name;  // says what the seed holds; the file is seed-<name>
  std::vector<std::uint8_t> bytes;
};

// (target name, its seeds), for every target.
std::vector<std::pair<std::string, std::vector<Seed>>> AllSeeds();

}  // namespace ulogi::fuzz
