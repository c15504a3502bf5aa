// The kernel list of a processor with no kernel of its own: the portable one.
#include "codec/encode_kernel.hpp"
#include "codec/portable/encode_portable.hpp"

namespace sixbit {
namespace {

constexpr encode_kernel portable_only[] = {detail::portable_kernel};

}  // namespace

std::span<const encode_kernel> encode_kernels() { return portable_only; }

}  // namespace sixbit
