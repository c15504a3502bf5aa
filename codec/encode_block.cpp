/*
 * Hands the block, with no checks, to the kernel picked once per process.
 */
#include "codec/encode_block.hpp"

#include "codec/encode_kernel.hpp"

namespace sixbit {

int32_t encode_block(const uint8_t* block, int32_t n, char* out) {
  return best_encode_kernel().block(block, n, out);
}

}  // namespace sixbit
