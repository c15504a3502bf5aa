// A keyed digest of what was read of an input whose times cannot show a
// change made during the run: the input is read again at the end and the
// two digests compared. SipHash-2-4 with a key drawn for each run, so that
// no writer can make a changed input sum to the same digest on purpose.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sixbit {

struct digest_key {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// Draws a key from the kernel's random source. Returns 0 or an errno value.
int draw_digest_key(digest_key& key);

// A running digest; bytes may come in pieces of any length.
struct input_digest {
  uint64_t v0, v1, v2, v3;
  uint64_t tail = 0;  // the bytes of an unfinished word
  unsigned tail_bytes = 0;
  uint64_t total = 0;  // bytes added in all
};

input_digest start_digest(const digest_key& key);
void add_to_digest(input_digest& d, const unsigned char* p, size_t n);
uint64_t finish_digest(input_digest d);

}  // namespace sixbit
