#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/need.sh
need_build_tools
# The fault-injection tests drive the programs under strace.
need strace strace || echo "strace missing: the fault-injection tests will be skipped" >&2
# The file-size-limit tests run the programs under prlimit.
need prlimit util-linux || echo "prlimit missing: the file-size-limit tests will be skipped" >&2
# The alias tests mirror a directory through FUSE with bindfs.
need bindfs bindfs || echo "bindfs missing: the FUSE alias rows will be skipped" >&2
# The view tests mount through sshfs served by an sftp-server they start
# over a socket pair, and check an ext4 image with e2fsck and debugfs.
# openssh-sftp-server installs no service, but recommends openssh-server,
# which would start sshd: recommended packages are left out.
[ -x /usr/lib/openssh/sftp-server ] || need_package --no-install-recommends openssh-sftp-server ||
  echo "sftp-server missing: the sshfs rows will be skipped" >&2
need sshfs sshfs || echo "sshfs missing: the sshfs rows will be skipped" >&2
need e2fsck e2fsprogs || echo "e2fsprogs missing: the ext4 row will be skipped" >&2
# The power-loss and attribute rows make XFS and btrfs images, and set
# attributes and ACLs with the tools of attr and acl.
need mkfs.xfs xfsprogs || echo "xfsprogs missing: the XFS rows will be skipped" >&2
need mkfs.btrfs btrfs-progs || echo "btrfs-progs missing: the btrfs rows will be skipped" >&2
need setfattr attr || echo "attr missing: the attribute rows will be skipped" >&2
need setfacl acl || echo "acl missing: the ACL rows will be skipped" >&2
# The depth rows lay a partition table on an image; the server rows mount a
# FUSE server of their own, written in Python with fusepy.
need sfdisk fdisk || echo "fdisk missing: the partition rows will be skipped" >&2
dpkg -s python3-fusepy >/dev/null 2>&1 || need_package python3-fusepy ||
  echo "python3-fusepy missing: the listing-server rows will be skipped" >&2
cmake --preset native >/dev/null
cmake --build --preset native
ctest --preset native
