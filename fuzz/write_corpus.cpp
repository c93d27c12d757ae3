// fuzz_write_corpus <fuzz dir>: writes the seed corpus of every target into
// <fuzz dir>/corpus/<target>/, one file per seed, named after what it holds.
// The seeds are made with the real encoders, so each is a valid input that
// reaches deep into its target; libFuzzer mutates from there. Files that
// are already there (regression inputs among them) are left alone.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "seeds.h"

namespace {

int WriteSeeds(const std::filesystem::path& dir, const std::vector<ulogi::fuzz::Seed>& seeds) {
  std::filesystem::create_directories(dir);
  for (const auto& seed : seeds) {
    std::ofstream out(dir / ("seed-" + seed.name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "fuzz_write_corpus: cannot write %s\n", (dir / seed.name).c_str());
      return 1;
    }
  }
  std::printf("%zu seeds in %s\n", seeds.size(), dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::fprintf(argc == 2 ? stdout : stderr, "usage: fuzz_write_corpus <fuzz dir>\n"
                                              "Writes the seed corpora into <fuzz dir>/corpus/<target>/.\n");
    return argc == 2 ? 0 : 2;
  }
  const std::filesystem::path corpus = std::filesystem::path(argv[1]) / "corpus";
  int status = 0;
  for (const auto& target : ulogi::fuzz::AllSeeds()) status |= WriteSeeds(corpus / target.first, target.second);
  return status;
}
