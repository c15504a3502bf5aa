// Prints every kernel built for this processor, best first, one a line:
// its name and the input bytes of one step of its main loop. The static
// model (bench/mca_model.py) takes the kernels and their steps from here,
// so a new kernel needs no entry in the benchmark.
#include <cstdio>

#include "codec/encode_kernel.hpp"

int main() {
  for (const sixbit::encode_kernel& k : sixbit::encode_kernels()) {
    std::printf("%s %d\n", k.name, static_cast<int>(k.step_bytes));
  }
  return 0;
}
