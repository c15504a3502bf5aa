#include "run/run_buffers.hpp"

#include <cerrno>
#include <cstdint>
#include <sys/mman.h>

namespace sixbit {
namespace {

constexpr size_t huge_page = size_t{2} << 20;

}  // namespace

// A fresh page costs a fault on first touch, about 10 us each on a virtual
// machine with shadow page tables, so where the buffers span whole 2 MiB
// pages those are asked to be huge pages: one fault each instead of 512.
// Only whole huge pages inside the buffers are advised, so the run never
// holds more memory than the buffers' size.
int run_buffers::obtain(size_t size) {
  const size_t slack = size >= huge_page ? huge_page : 0;  // room to align to a huge page
  void* const mapping =
      ::mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return errno;
  mapping_ = mapping;
  mapped_ = size + slack;
  start_ = static_cast<unsigned char*>(mapping);
  const size_t past = reinterpret_cast<uintptr_t>(start_) % huge_page;
  if (slack != 0 && past != 0) start_ += huge_page - past;
  const size_t whole = size / huge_page * huge_page;
  if (whole != 0) ::madvise(start_, whole, MADV_HUGEPAGE);  // advice only: may be refused
  return 0;
}

run_buffers::~run_buffers() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
}

}  // namespace sixbit
