// Replays every file of the given folders through LLVMFuzzerTestOneInput, so a
// build without libFuzzer can still check that the corpus never crashes a decoder.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    // A corpus that is not there would make this run prove nothing.
    std::error_code ec;
    if (!std::filesystem::is_directory(argv[i], ec)) {
      std::fprintf(stderr, "corpus folder %s: not found\n", argv[i]);
      return 1;
    }
    size_t before = runs;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i])) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "%s: cannot be opened\n", entry.path().c_str());
        return 1;
      }
      std::vector<uint8_t> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(buf.data(), buf.size());
      ++runs;
    }
    if (runs == before) {
      std::fprintf(stderr, "corpus folder %s: holds no input\n", argv[i]);
      return 1;
    }
  }
  // Empty input is always worth one run.
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::printf("replayed %zu inputs\n", runs + 1);
  return 0;
}
