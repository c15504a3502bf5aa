# shellcheck shell=bash disable=SC2034 # the variables are for the caller
# Sourced by the scripts: what each target architecture is called where,
# written once. An architecture is named as its tarball is: by `uname -m`
# where that names one (x86_64, aarch64, i686, ppc64le, riscv64, s390x), else
# by its Debian name (armhf, armel, mips64el).
#
# release_archs: the architectures a release is made for, the native first.
release_archs=(x86_64 aarch64 armhf s390x i686 armel ppc64le riscv64 mips64el)

# target ARCH: sets deb_arch (Debian), triplet (GNU, the cross compiler's
# prefix), processor (CMAKE_SYSTEM_PROCESSOR), qemu (the qemu-user
# emulator) and libc (the programs' C library: musl, or system where Debian
# has no musl, riscv64 today), and cross_args, the CMake variables of a
# cross build. Returns 1
# for an architecture it does not know.
target() {
  libc=musl
  case "$1" in
    x86_64) deb_arch=amd64 triplet=x86_64-linux-gnu processor=x86_64 qemu=qemu-x86_64-static ;;
    aarch64) deb_arch=arm64 triplet=aarch64-linux-gnu processor=aarch64 qemu=qemu-aarch64-static ;;
    armhf) deb_arch=armhf triplet=arm-linux-gnueabihf processor=arm qemu=qemu-arm-static ;;
    s390x) deb_arch=s390x triplet=s390x-linux-gnu processor=s390x qemu=qemu-s390x-static ;;
    i686 | i386) deb_arch=i386 triplet=i686-linux-gnu processor=i686 qemu=qemu-i386-static ;;
    armel) deb_arch=armel triplet=arm-linux-gnueabi processor=arm qemu=qemu-arm-static ;;
    ppc64le | ppc64el) deb_arch=ppc64el triplet=powerpc64le-linux-gnu processor=ppc64le qemu=qemu-ppc64le-static ;;
    riscv64) deb_arch=riscv64 triplet=riscv64-linux-gnu processor=riscv64 qemu=qemu-riscv64-static libc=system ;;
    mips64el) deb_arch=mips64el triplet=mips64el-linux-gnuabi64 processor=mips64 qemu=qemu-mips64el-static ;;
    *) return 1 ;;
  esac
  cross_args=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$processor"
    -DCMAKE_CXX_COMPILER="$triplet-g++" -DCMAKE_CROSSCOMPILING_EMULATOR="$qemu"
    -DSIXBIT_LIBC="$libc")
}
