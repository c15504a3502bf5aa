// When each check that "encode.out" is not "encode.in" runs, and what it
// refuses. The checks themselves are in alias_checks.hpp.
//
//   before the first byte of text       | replace | in place
//   one inode (by_inode)                |    x    |    x
//   what holds each file's bytes        |    x    |    x
//   directory probe, own probe file     |         |    x (before emptying)
//   file systems' kinds, no probe       |         |    x (where it cannot look)
//   equal bytes at equal sizes          |         |    x
//   a file system in use, whoever's     |         |    x (last)
//   equal bytes as far as both go,      |         |    x
//     where a server answers lookups    |         |
//   before the rename                   |         |
//   directory probe, the new text's name|    x    |
//   equal bytes as far as both go,      |    x    |
//     where a server answers lookups    |         |
//   a file system in use, whoever's     |    x    |
//
// Create has no old file to reach: it is checked by nothing.
#pragma once

#include <span>

#include "run/input_file.hpp"
#include "run/output_file.hpp"
#include "run/run_error.hpp"

namespace sixbit {

// Refuses an output that may be the input, before anything is written to
// it. `scratch` is borrowed for the byte comparison.
run_error refuse_aliases(const input_file& in, const output_file& out,
                         std::span<unsigned char> scratch);

// Replace: the directory probe with the new text's hidden name, through the
// input's directory, just before the rename that could lose the input;
// where a server answers lookups, the probe's "not found" proves nothing
// and equal bytes as far as both files go refuse. `scratch` is borrowed for
// the comparison.
run_error refuse_input_at_name(const input_file& in, const output_file& out,
                               std::span<unsigned char> scratch);

}  // namespace sixbit
