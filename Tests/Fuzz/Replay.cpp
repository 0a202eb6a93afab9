// SPDX-License-Identifier: BSD-2-Clause-Patent
// Replays fuzz inputs through a target without libFuzzer: `make test` runs
// every seed of the corpus this way, so an input that once found a fault
// keeps proving it mended.
//
//   fuzz_replay TARGET PATH...   (a PATH that is a folder means every file in it)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace fuzz {
int FuzzFirmwareSide(const uint8_t* data, size_t size);
int FuzzStartup(const uint8_t* data, size_t size);
int FuzzZulesimInput(const uint8_t* data, size_t size);
int FuzzImage(const uint8_t* data, size_t size);
}  // namespace fuzz

namespace {

struct Named {
  const char* name;
  fuzz::Target target;
};
constexpr Named kTargets[] = {
    {"firmware_side", fuzz::FuzzFirmwareSide},
    {"startup", fuzz::FuzzStartup},
    {"zulesim_input", fuzz::FuzzZulesimInput},
    {"image", fuzz::FuzzImage},
};

}  // namespace

int main(int argc, char** argv) {
  fuzz::Target target = nullptr;
  if (argc >= 2) {
    for (const auto& named : kTargets) {
      if (std::strcmp(argv[1], named.name) == 0) target = named.target;
    }
  }
  if (target == nullptr || argc < 3) {
    std::fprintf(stderr, "usage: fuzz_replay firmware_side|startup|zulesim_input|image PATH...\n");
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path path = argv[i];
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.push_back(path);
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "fuzz_replay: no inputs\n");
    return 2;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", file.filename().c_str());
    target(bytes.data(), bytes.size());
  }
  std::printf("%zu inputs replayed\n", files.size());
  return 0;
}
