// The loops every kernel shares: a block through the kernel and the scalar
// finisher, whole lines each followed by CRLF, and the loop of wide steps
// with its overlapping last step. A kernel supplies only a step type, in one
// of three shapes:
//
// clang-format off
// shape           | the step type has                   | loop              | kernels
// ----------------|-------------------------------------|-------------------|---------------------
// wide step       | step_bytes, step                    | encode_wide_steps | avx2
// wide step, tail | step_bytes, step, tail_groups, tail | encode_wide_steps | neon
// own loop        | step_bytes, groups (step if needed) | its groups()      | avx512vbmi, portable
// clang-format on
//
// Why each kernel has its shape: avx2 has one fixed-size step and needs no
// more. neon adds a tail because a 72-character line is 18 groups, 16 for
// one wide step and 2 left, and an 8-byte tail costs less than a second,
// overlapping 48-byte step. avx512vbmi takes its own loop for the counts its
// masked and 64-byte loads do in one go (fewer than 16 groups; a line of 17
// to 21 groups) and hands the rest to encode_wide_steps. portable takes its
// own loop because in plain code one group costs a quarter of its 4-group
// step: the last 0..3 groups go one at a time, where an overlapping step
// would redo up to three.
//
// Members (every shape declares step_bytes, published in its kernel's
// encode_kernel value for the benchmarks):
//
//   static constexpr int32_t step_bytes;  // input bytes per step of the main
//                                         // loop, a multiple of 3
//   void step(const uint8_t* in, char* out, const uint8_t* readable) const;
//
//   `step` encodes in[0..step_bytes) to out[0..step_bytes / 3 * 4). It may
//   read any byte before `readable` (never less than in + step_bytes) and
//   writes exactly its characters.
//
//   static constexpr int32_t tail_groups;  // at most this many groups
//   void tail(const uint8_t* end, char* out_end) const;
//
//   `tail` encodes the tail_groups groups that end at `end` to the
//   characters that end at out_end. It runs only after a wide step, so it
//   may read back to end - step_bytes.
//
//   int32_t groups(const uint8_t* in, int32_t groups, char* out,
//                  const uint8_t* readable) const;
//
//   `groups` encodes `groups` whole groups from in to out and returns
//   4 * groups. It may read any byte before `readable` (never before
//   in + 3 * groups), and writes exactly its characters.
//
// In every shape a kernel consumes whole groups only, writes 4 characters
// per group, never pads (the scalar finisher does) and touches nothing
// outside what it is given. Each kernel instantiates these loops in its two
// entry functions, marked gnu::flatten (and, for an instruction set that not
// every processor of the architecture has, with that set's target), so that
// the loops and the step compile inline into that function alone, with the
// set's instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "codec/encode_scalar.hpp"
#include "codec/fast_line_widths.hpp"

namespace sixbit::detail {

// Encodes `groups` whole groups from in to out in wide steps and returns
// 4 * groups. The steps go from the start; a remainder of fewer groups than
// one step is done by one more step that ends on the last group (by the
// kernel's tail if it has one and the remainder fits it). It starts on a
// group boundary, so it rewrites the characters it overlaps with the same
// values, and it is given the groups' end as its `readable`: no step reads
// or writes outside the groups. Fewer groups than one step go to the scalar
// encoder.
template <class Wide>
int32_t encode_wide_steps(const Wide& wide, const uint8_t* in, int32_t groups, char* out,
                          const uint8_t* readable) {
  constexpr int32_t step_bytes = Wide::step_bytes;
  constexpr int32_t step_chars = step_bytes / 3 * 4;
  static_assert(step_bytes > 0 && step_bytes % 3 == 0, "a step encodes whole groups");
  const int32_t bytes = groups * 3;
  if (bytes < step_bytes) return encode_groups_scalar(in, groups, out);
  const uint8_t* const end = in + bytes;
  const uint8_t* const last = end - step_bytes;
  char* const last_out = out + (bytes - step_bytes) / 3 * 4;
  for (; in <= last; in += step_bytes, out += step_chars) wide.step(in, out, readable);
  if (in != end) {
    if constexpr (requires { Wide::tail_groups; }) {
      static_assert(Wide::tail_groups * 3 <= step_bytes, "a tail is shorter than a step");
      if (end - in <= Wide::tail_groups * 3) {
        wide.tail(end, last_out + step_chars);
        return groups * 4;
      }
    }
    wide.step(last, last_out, end);
  }
  return groups * 4;
}

// The step type's own loop, or the shared one around its wide step.
template <class Step>
int32_t encode_groups_with(const Step& step, const uint8_t* in, int32_t groups, char* out,
                           const uint8_t* readable) {
  static_assert(Step::step_bytes > 0 && Step::step_bytes % 3 == 0, "a step encodes whole groups");
  if constexpr (requires { step.groups(in, groups, out, readable); }) {
    return step.groups(in, groups, out, readable);
  } else {
    return encode_wide_steps(step, in, groups, out, readable);
  }
}

// The block entry of a kernel.
template <class Step>
int32_t encode_block_with(const Step& step, const uint8_t* block, int32_t n, char* out) {
  const int32_t groups = n / 3;
  encode_groups_with(step, block, groups, out, block + groups * 3);
  return finish_block_scalar(block, n, out);
}

// Encodes `lines` lines of line_bytes bytes each, each line's text followed
// by CRLF; returns the end of what it wrote.
template <class Step>
char* encode_lines_of(const Step& step, const uint8_t* in, int32_t lines, int32_t line_bytes,
                      char* out) {
  const uint8_t* const end = in + lines * line_bytes;
  for (; in != end; in += line_bytes) {
    out += encode_groups_with(step, in, line_bytes / 3, out, end);
    std::memcpy(out, "\r\n", 2);
    out += 2;
  }
  return out;
}

// Lines of a fast width take a loop whose line size is a constant. The fold
// tries each fast width in turn: where line_bytes matches, it runs the loop
// with that width as a constant, keeps its end and stops (the `, true`).
// No width matched: the loop that takes the size as it comes.
template <class Step, size_t... I>
char* encode_lines_dispatch(const Step& step, const uint8_t* in, int32_t lines, int32_t line_bytes,
                            char* out, std::index_sequence<I...>) {
  char* end = nullptr;
  const bool fixed =
      ((line_bytes == fast_line_widths[I] / 4 * 3 &&
        (end = encode_lines_of(step, in, lines, fast_line_widths[I] / 4 * 3, out), true)) ||
       ...);
  return fixed ? end : encode_lines_of(step, in, lines, line_bytes, out);
}

// The lines entry of a kernel.
template <class Step>
char* encode_lines_with(const Step& step, const uint8_t* in, int32_t lines, int32_t line_bytes,
                        char* out) {
  return encode_lines_dispatch(step, in, lines, line_bytes, out,
                               std::make_index_sequence<fast_line_widths.size()>{});
}

}  // namespace sixbit::detail
