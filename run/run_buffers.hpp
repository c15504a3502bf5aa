// The run's buffers: one anonymous mapping, obtained once per run and
// released on every path out.
#pragma once

#include <cstddef>

namespace sixbit {

class run_buffers {
 public:
  run_buffers() = default;
  run_buffers(const run_buffers&) = delete;
  run_buffers& operator=(const run_buffers&) = delete;
  ~run_buffers();

  // Maps `size` bytes. Returns 0, or the errno of a failed mapping.
  int obtain(size_t size);
  unsigned char* start() const { return start_; }

 private:
  void* mapping_ = nullptr;
  size_t mapped_ = 0;
  unsigned char* start_ = nullptr;
};

}  // namespace sixbit
