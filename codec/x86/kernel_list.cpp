// The kernels of x86-64, best first.
#include "codec/encode_kernel.hpp"
#include "codec/portable/encode_portable.hpp"
#include "codec/x86/kernels.hpp"

namespace sixbit {
namespace {

// Each of the first two entries ties a CPU probe to the entry points it guards and to their step
// size, 48 or 24 bytes, so an entry's fields change together.
constexpr encode_kernel x86_kernels[] = {
    {"avx512vbmi", detail::cpu_runs_avx512vbmi, detail::encode_block_avx512vbmi,
     detail::encode_lines_avx512vbmi, detail::avx512vbmi_step_bytes},
    {"avx2", detail::cpu_runs_avx2, detail::encode_block_avx2, detail::encode_lines_avx2,
     detail::avx2_step_bytes},
    detail::portable_kernel,
};

}  // namespace

// The span views the static table, so nothing is copied.
std::span<const encode_kernel> encode_kernels() { return x86_kernels; }

}  // namespace sixbit
