// The kernels of AArch64, best first.
#include "codec/aarch64/kernels.hpp"
#include "codec/encode_kernel.hpp"
#include "codec/portable/encode_portable.hpp"

namespace sixbit {
namespace {

constexpr encode_kernel aarch64_kernels[] = {
    {"neon", detail::cpu_runs_neon, detail::encode_block_neon, detail::encode_lines_neon,
     detail::neon_step_bytes},
    detail::portable_kernel,
};

}  // namespace

std::span<const encode_kernel> encode_kernels() { return aarch64_kernels; }

}  // namespace sixbit
