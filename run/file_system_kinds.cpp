#include "run/file_system_kinds.hpp"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <cerrno>

namespace sixbit {
namespace {

// Types that <linux/magic.h> does not name, from each file system's sources.
constexpr uint32_t gpfs_magic = 0x47504653;    // IBM Spectrum Scale (GPFS)
constexpr uint32_t lustre_magic = 0x0bd00bd0;  // Lustre client
constexpr uint32_t beegfs_magic = 0x19830326;  // BeeGFS (FhGFS)
constexpr uint32_t ibrix_magic = 0x013111a8;   // IBRIX
constexpr uint32_t aufs_magic = 0x61756673;    // AUFS ("aufs")

constexpr uint32_t two_identity_kinds[] = {
    FUSE_SUPER_MAGIC,  // bindfs, sshfs, virtiofs, ...
    NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC,       CIFS_SUPER_MAGIC, SMB2_SUPER_MAGIC,
    V9FS_MAGIC,       OVERLAYFS_SUPER_MAGIC, CEPH_SUPER_MAGIC, AFS_FS_MAGIC,
    AFS_SUPER_MAGIC,  CODA_SUPER_MAGIC,      NCP_SUPER_MAGIC,  ECRYPTFS_SUPER_MAGIC,
    gpfs_magic,       lustre_magic,          beegfs_magic,     ibrix_magic,
    aufs_magic,
};

}  // namespace

bool may_show_two_identities(uint32_t type) {
  for (const uint32_t kind : two_identity_kinds) {
    if (kind == type) return true;
  }
  return false;
}

int file_system_may_show_two_identities(int fd, bool& answer) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return errno;
  answer = may_show_two_identities(static_cast<uint32_t>(fs.f_type));
  return 0;
}

}  // namespace sixbit
