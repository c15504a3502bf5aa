// Numbers no one outside the run can know in advance: for hidden names and
// for the key of the input's digest.
#pragma once

#include <cstdint>

namespace sixbit {

// A number from the kernel's random source (getrandom, else /dev/urandom
// on kernels before 3.17). Returns 0 or an errno value.
int random_number(uint64_t& number);

}  // namespace sixbit
