// Replays fuzz inputs through the fuzz target without libFuzzer, so that the
// checked-in corpus runs in every test run, also under an emulator.
//
//   encode_fuzz_replay [--random=N] [--seed=S] FILE_OR_DIRECTORY...
//
// Files and the files in directories are replayed as they are; --random=N
// adds N pseudo-random inputs of 3 to 4099 bytes drawn from seed S
// (default 1), the same inputs on every machine.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  // A fresh allocation of exactly the input's size, as libFuzzer passes it.
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(data.data(), data.size());
}

// mt19937 gives the same sequence everywhere; each byte is taken from the
// low 8 bits of one draw, so the inputs do not depend on byte order.
void replay_random(unsigned long count, unsigned long seed) {
  std::mt19937 gen(static_cast<std::mt19937::result_type>(seed));
  for (unsigned long i = 0; i < count; ++i) {
    std::vector<uint8_t> data(3 + gen() % 4097);
    for (uint8_t& b : data) b = static_cast<uint8_t>(gen() & 0xFF);
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
}

bool numeric_option(const char* arg, const char* name, unsigned long& value) {
  const size_t length = std::strlen(name);
  if (std::strncmp(arg, name, length) != 0) return false;
  char* end = nullptr;
  value = std::strtoul(arg + length, &end, 10);
  if (end == arg + length || *end != '\0') {
    std::fprintf(stderr, "encode_fuzz_replay: bad number in %s\n", arg);
    std::exit(2);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 0;
  unsigned long random_count = 0;
  unsigned long seed = 1;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    if (numeric_option(argv[i], "--random=", random_count)) continue;
    if (numeric_option(argv[i], "--seed=", seed)) continue;
    paths.emplace_back(argv[i]);
  }
  for (const std::filesystem::path& arg : paths) {
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (!entry.is_regular_file()) continue;
        replay(entry.path());
        ++count;
      }
    } else {
      replay(arg);
      ++count;
    }
  }
  replay_random(random_count, seed);
  std::printf("%zu fuzz inputs replayed, %lu random inputs (seed %lu)\n", count, random_count,
              seed);
  return count + random_count == 0 ? 1 : 0;  // a run of no input tests nothing
}
