#include "run/run_buffers.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace sixbit {
namespace {

// No Linux architecture has a transparent huge page smaller than this
// (s390x: 1 MiB; x86-64 and AArch64 with 4 KiB pages: 2 MiB).
constexpr size_t smallest_huge_page = size_t{1} << 20;

// The transparent huge page size, as the kernel reports it: 2 MiB on
// x86-64, 512 MiB on AArch64 with 64 KiB pages. 0 where it is not reported
// or makes no sense; then no huge pages are asked for.
size_t read_huge_page_size() {
  const int fd = ::openat(AT_FDCWD, "/sys/kernel/mm/transparent_hugepage/hpage_pmd_size",
                          O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  const ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  size_t size = 0;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (size > (SIZE_MAX - 9) / 10) return 0;
    size = size * 10 + static_cast<size_t>(text[i] - '0');
  }
  const bool power_of_two = size != 0 && (size & (size - 1)) == 0;
  return power_of_two && size >= smallest_huge_page ? size : 0;
}

// Read once, and only by a run whose buffers could hold a huge page.
size_t huge_page_size() {
  static const size_t size = read_huge_page_size();
  return size;
}

}  // namespace

// A fresh page costs a fault on first touch, about 10 us each on a virtual
// machine with shadow page tables, so where the buffers span whole huge
// pages those are asked to be huge pages: one fault each instead of 512 on
// x86-64. Only whole huge pages inside the buffers are advised, so the run
// never holds more memory than the buffers' size.
int run_buffers::obtain(size_t size) {
  const size_t huge_page = size >= smallest_huge_page ? huge_page_size() : 0;
  const size_t slack = huge_page != 0 && size >= huge_page ? huge_page : 0;  // room to align
  void* const mapping =
      ::mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return errno;
  mapping_ = mapping;
  mapped_ = size + slack;
  start_ = static_cast<unsigned char*>(mapping);
  if (slack == 0) return 0;
  const size_t past = reinterpret_cast<uintptr_t>(start_) % huge_page;
  if (past != 0) start_ += huge_page - past;
  ::madvise(start_, size / huge_page * huge_page, MADV_HUGEPAGE);  // advice only: may be refused
  return 0;
}

run_buffers::~run_buffers() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
}

}  // namespace sixbit
