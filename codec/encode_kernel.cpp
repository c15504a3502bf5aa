#include "codec/encode_kernel.hpp"

namespace sixbit {

const encode_kernel& best_encode_kernel() {
  static const encode_kernel& best = []() -> const encode_kernel& {
    const std::span<const encode_kernel> all = encode_kernels();
    for (const encode_kernel& k : all) {
      if (k.supported()) return k;
    }
    return all.back();  // the portable kernel; its supported() is always true
  }();
  return best;
}

}  // namespace sixbit
