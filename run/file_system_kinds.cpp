#include "run/file_system_kinds.hpp"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstddef>

namespace sixbit {
namespace {

// Types that <linux/magic.h> does not name, from each file system's sources.
constexpr uint32_t gpfs_magic = 0x47504653;    // IBM Spectrum Scale (GPFS)
constexpr uint32_t lustre_magic = 0x0bd00bd0;  // Lustre client
constexpr uint32_t beegfs_magic = 0x19830326;  // BeeGFS (FhGFS)
constexpr uint32_t ibrix_magic = 0x013111a8;   // IBRIX
constexpr uint32_t aufs_magic = 0x61756673;    // AUFS ("aufs")

// A server answers for these: FUSE and network file systems.
constexpr uint32_t server_kinds[] = {
    FUSE_SUPER_MAGIC,  // bindfs, sshfs, virtiofs, ...
    NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC, CIFS_SUPER_MAGIC, SMB2_SUPER_MAGIC, V9FS_MAGIC,
    CEPH_SUPER_MAGIC, AFS_FS_MAGIC,    AFS_SUPER_MAGIC,  CODA_SUPER_MAGIC, NCP_SUPER_MAGIC,
    gpfs_magic,       lustre_magic,    beegfs_magic,     ibrix_magic,
};

// Layers over other file systems on this machine.
constexpr uint32_t stacked_kinds[] = {OVERLAYFS_SUPER_MAGIC, ECRYPTFS_SUPER_MAGIC, aufs_magic};

// Files kept in memory, on no device.
constexpr uint32_t memory_kinds[] = {
    TMPFS_MAGIC,   RAMFS_MAGIC,        HUGETLBFS_MAGIC,    PROC_SUPER_MAGIC,
    SYSFS_MAGIC,   DEVPTS_SUPER_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
    DEBUGFS_MAGIC, TRACEFS_MAGIC,      SECURITYFS_MAGIC,   BPF_FS_MAGIC,
};

template <size_t n>
bool listed(const uint32_t (&kinds)[n], uint32_t type) {
  for (const uint32_t kind : kinds) {
    if (kind == type) return true;
  }
  return false;
}

int type_of(int fd, uint32_t& type) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return errno;
  type = static_cast<uint32_t>(fs.f_type);
  return 0;
}

}  // namespace

bool may_show_two_identities(uint32_t type) {
  return listed(server_kinds, type) || listed(stacked_kinds, type);
}

bool keeps_files_in_memory(uint32_t type) { return listed(memory_kinds, type); }

bool answers_from_server(uint32_t type) { return listed(server_kinds, type); }

int file_system_may_show_two_identities(int fd, bool& answer) {
  uint32_t type = 0;
  if (const int e = type_of(fd, type); e != 0) return e;
  answer = may_show_two_identities(type);
  return 0;
}

int file_system_answers_from_server(int fd, bool& answer) {
  uint32_t type = 0;
  if (const int e = type_of(fd, type); e != 0) return e;
  answer = answers_from_server(type);
  return 0;
}

}  // namespace sixbit
