#include "codec/encode_block.hpp"

#include "codec/encode_scalar.hpp"

namespace sixbit {
namespace {

using encode_kernel = int32_t (*)(const uint8_t*, int32_t, char*);

int32_t encode_block_scalar(const uint8_t* block, int32_t n, char* out) {
  return detail::encode_scalar(block, n, out);
}

encode_kernel kernel_for(encode_path path) {
  switch (path) {
    case encode_path::avx2:
    case encode_path::scalar:
      break;
  }
  return encode_block_scalar;
}

encode_path best_path() {
  return encode_path_supported(encode_path::avx2) ? encode_path::avx2 : encode_path::scalar;
}

int32_t choose_then_encode(const uint8_t* block, int32_t n, char* out);

// The chosen kernel; starts at a stub that chooses on first call, so nothing
// runs before main.
encode_kernel active_kernel = choose_then_encode;
encode_path active_path = encode_path::scalar;

int32_t choose_then_encode(const uint8_t* block, int32_t n, char* out) {
  active_path = best_path();
  active_kernel = kernel_for(active_path);
  return active_kernel(block, n, out);
}

}  // namespace

int32_t encode_block(const uint8_t* block, int32_t n, char* out) {
  return active_kernel(block, n, out);
}

bool encode_path_supported(encode_path path) {
  return path == encode_path::scalar;
}

encode_path active_encode_path() {
  if (active_kernel == choose_then_encode) {
    active_path = best_path();
    active_kernel = kernel_for(active_path);
  }
  return active_path;
}

bool force_encode_path(encode_path path) {
  if (!encode_path_supported(path)) return false;
  active_path = path;
  active_kernel = kernel_for(path);
  return true;
}

const char* encode_path_name(encode_path path) {
  return path == encode_path::avx2 ? "avx2" : "scalar";
}

}  // namespace sixbit
