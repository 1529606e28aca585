// Stands in for libFuzzer's driver in builds without it: runs every file
// named on the command line, or found in a named folder, through the target
// once. So the seed corpus and every kept finding run as ordinary tests, with
// the kernels that the programs would choose.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "frame/program_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int RunFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
    return 1;
  }
  const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(input.data(), input.size());
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  frame::ChooseKernels(); // as the programs choose them
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path named(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(named)) {
      for (const auto& entry : std::filesystem::directory_iterator(named)) {
        files.push_back(entry.path());
      }
    } else {
      files.push_back(named);
    }
    for (const auto& file : files) {
      if (RunFile(file) != 0) {
        return 1;
      }
      ++count;
    }
  }
  std::printf("%zu inputs ran without a finding\n", count);
  return count == 0 ? 1 : 0;
}
