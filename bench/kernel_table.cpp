// Prints the codec's facts that the static model (bench/mca_model.py) needs,
// one a line: every kernel built for this processor, best first, with the
// input bytes of one step of its main loop ("kernel avx2 24"), then every
// line width whose loops have a fixed step count ("fast_line_width 72").
// The model takes them from here, so a new kernel or width needs no entry in
// the benchmark.
#include <cstdio>

#include "codec/encode_kernel.hpp"
#include "codec/fast_line_widths.hpp"

int main() {
  for (const sixbit::encode_kernel& k : sixbit::encode_kernels()) {
    std::printf("kernel %s %d\n", k.name, static_cast<int>(k.step_bytes));
  }
  for (const int32_t width : sixbit::fast_line_widths) {
    std::printf("fast_line_width %d\n", static_cast<int>(width));
  }
  return 0;
}
