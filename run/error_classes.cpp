#include "run/error_classes.hpp"

#include <cerrno>

namespace sixbit {
namespace {

struct error_row {
  int error;
  error_class what;
};

// Anything not listed is error_class::other, which fails a run as a
// shortage does: only a known refusal may send a run in place.
constexpr error_row error_table[] = {
    {ENOSPC, error_class::shortage},        {EDQUOT, error_class::shortage},
    {ENOMEM, error_class::shortage},        {EMFILE, error_class::shortage},
    {ENFILE, error_class::shortage},        {ENOBUFS, error_class::shortage},
    {EIO, error_class::shortage},           {EAGAIN, error_class::shortage},
    {ENOTSUP, error_class::unsupported},
#if EOPNOTSUPP != ENOTSUP
    {EOPNOTSUPP, error_class::unsupported},
#endif
    {ENOTTY, error_class::unsupported},     {ENOSYS, error_class::unsupported},
    {EINVAL, error_class::unsupported},     {EACCES, error_class::refused},
    {EPERM, error_class::refused},          {EROFS, error_class::refused},
    {EXDEV, error_class::refused},          {EMLINK, error_class::refused},
};

}  // namespace

error_class class_of(int error) {
  for (const error_row& row : error_table) {
    if (row.error == error) return row.what;
  }
  return error_class::other;
}

bool short_of_room(int error) { return error == ENOSPC || error == EDQUOT; }

}  // namespace sixbit
