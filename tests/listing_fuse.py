#!/usr/bin/python3
"""A FUSE mirror of a directory that answers lookups from its own listing.

Usage: listing_fuse.py [--sizes-zero] [--page-cache] REAL MOUNTPOINT
       listing_fuse.py --check

Reads and writes pass through to the files under REAL, but a name is found
only if it was in REAL's listing when the mirror was mounted (or was made
through the mirror): a name created in REAL afterwards is "not found",
as a remote-storage mount that caches its directory listings answers.
--sizes-zero reports a size of 0 for every regular file, as a server that
does not know sizes does; the server still returns the file's bytes.

The kernel is told to cache nothing (attr_timeout, entry_timeout and
negative_timeout 0, direct_io): the only stale answers are the server's own.
--page-cache leaves out direct_io, so that reads go through the kernel's
page cache, which ends a file at its reported size: with --sizes-zero the
files read empty.

Runs in the foreground until unmounted (fusermount -u). --check exits 0
when the FUSE bindings can be loaded, else 1.
"""

import errno
import os
import stat
import sys

FUSE = None
Operations = object
FuseOSError = OSError
for module in ("fusepy", "fuse"):  # Debian's name, then the upstream package's
    try:
        bindings = __import__(module)
        FUSE, FuseOSError, Operations = bindings.FUSE, bindings.FuseOSError, bindings.Operations
        break
    except (ImportError, OSError, EnvironmentError, AttributeError):  # or no libfuse
        continue


class ListingMirror(Operations):
    use_ns = True

    def __init__(self, real, sizes_zero):
        self.real = os.path.realpath(real)
        self.sizes_zero = sizes_zero
        # Every path under REAL, relative, as "/name" or "/dir/name".
        self.listing = {"/"}
        for top, dirs, files in os.walk(self.real):
            rel = "/" + os.path.relpath(top, self.real)
            rel = "/" if rel == "/." else rel
            for name in dirs + files:
                self.listing.add(os.path.join(rel, name))

    def _real(self, path):
        if path not in self.listing:
            raise FuseOSError(errno.ENOENT)
        return self.real + path

    def getattr(self, path, fh=None):
        st = os.lstat(self._real(path))
        attrs = {key: getattr(st, key) for key in (
            "st_mode", "st_nlink", "st_uid", "st_gid", "st_size",
            "st_atime_ns", "st_mtime_ns", "st_ctime_ns")}
        for key in ("st_atime", "st_mtime", "st_ctime"):
            attrs[key] = attrs.pop(key + "_ns")
        if self.sizes_zero and stat.S_ISREG(st.st_mode):
            attrs["st_size"] = 0
        return attrs

    def readdir(self, path, fh):
        self._real(path)
        prefix = path.rstrip("/") + "/"
        names = [p[len(prefix):] for p in self.listing
                 if p != "/" and p.startswith(prefix) and "/" not in p[len(prefix):]]
        return [".", ".."] + sorted(names)

    def readlink(self, path):
        return os.readlink(self._real(path))

    def statfs(self, path):
        st = os.statvfs(self.real)
        return {key: getattr(st, key) for key in (
            "f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail",
            "f_files", "f_ffree", "f_favail", "f_flag", "f_namemax")}

    def open(self, path, flags):
        return os.open(self._real(path), flags & ~os.O_CREAT)

    def create(self, path, mode, fi=None):
        fd = os.open(self.real + path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        self.listing.add(path)  # what it made itself it knows
        return fd

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self._real(path), length)

    def chmod(self, path, mode):
        os.chmod(self._real(path), mode)

    def chown(self, path, uid, gid):
        os.lchown(self._real(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._real(path), ns=times)

    def unlink(self, path):
        os.unlink(self._real(path))
        self.listing.discard(path)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        if datasync:
            os.fdatasync(fh)
        else:
            os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)


def main(argv):
    if argv[1:] == ["--check"]:
        return 0 if FUSE else 1
    args = argv[1:]
    sizes_zero = "--sizes-zero" in args
    direct_io = "--page-cache" not in args
    args = [a for a in args if a not in ("--sizes-zero", "--page-cache")]
    if len(args) != 2 or FUSE is None:
        sys.stderr.write(__doc__)
        return 2
    real, mountpoint = args
    FUSE(ListingMirror(real, sizes_zero), mountpoint, foreground=True, nothreads=True,
         fsname="listing_fuse", direct_io=direct_io, attr_timeout=0, entry_timeout=0,
         negative_timeout=0)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
