/*
 * Sums bytes into four words of state, eight bytes at a time, and holds up to seven left over in
 * the tail until the next piece or the end. A digest is started from a key, fed in order and
 * finished on a copy, so the running one stays usable.
 */
#include "run/input_digest.hpp"

#include "run/random_source.hpp"

namespace sixbit {
namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(input_digest& d) {
  d.v0 += d.v1;
  d.v1 = rotl(d.v1, 13);
  d.v1 ^= d.v0;
  d.v0 = rotl(d.v0, 32);
  d.v2 += d.v3;
  d.v3 = rotl(d.v3, 16);
  d.v3 ^= d.v2;
  d.v0 += d.v3;
  d.v3 = rotl(d.v3, 21);
  d.v3 ^= d.v0;
  d.v2 += d.v1;
  d.v1 = rotl(d.v1, 17);
  d.v1 ^= d.v2;
  d.v2 = rotl(d.v2, 32);
}

void add_word(input_digest& d, uint64_t m) {
  d.v3 ^= m;
  sip_round(d);
  sip_round(d);
  d.v0 ^= m;
}

}  // namespace

int draw_digest_key(digest_key& key) {
  if (const int e = random_number(key.k0); e != 0) return e;
  return random_number(key.k1);
}

input_digest start_digest(const digest_key& key) {
  input_digest d{};
  d.v0 = key.k0 ^ 0x736f6d6570736575u;
  d.v1 = key.k1 ^ 0x646f72616e646f6du;
  d.v2 = key.k0 ^ 0x6c7967656e657261u;
  d.v3 = key.k1 ^ 0x7465646279746573u;
  return d;
}

// Words are read byte by byte, least significant first, on every
// processor, so that the digest does not depend on where pieces end.
void add_to_digest(input_digest& d, const unsigned char* p, size_t n) {
  d.total += n;
  // An unfinished word is filled first: with tail_bytes at 3, the next byte lands in bits 24 to
  // 31.
  while (n > 0 && d.tail_bytes != 0) {
    d.tail |= static_cast<uint64_t>(*p++) << (8 * d.tail_bytes);
    --n;
    if (++d.tail_bytes == 8) {
      add_word(d, d.tail);
      d.tail = 0;
      d.tail_bytes = 0;
    }
  }
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
    add_word(d, w);
  }
  for (; n > 0; --n) d.tail |= static_cast<uint64_t>(*p++) << (8 * d.tail_bytes++);
}

uint64_t finish_digest(input_digest d) {
  // The top byte is the total modulo 256, and the tail has at most seven bytes, so the two never
  // overlap: 11 bytes give 11 there and three bytes below.
  const uint64_t b = (d.total << 56) | d.tail;
  add_word(d, b);
  d.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) sip_round(d);
  return d.v0 ^ d.v1 ^ d.v2 ^ d.v3;
}

}  // namespace sixbit
