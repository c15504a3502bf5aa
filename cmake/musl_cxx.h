/* Read before every source of the programs when they are built over musl
   (cmake/programs_libc.cmake). The C++ library's headers were configured
   for glibc: they test its version with __GLIBC_PREREQ and name its locale
   type __locale_t. musl has neither; these say "not glibc" and give the
   type its musl name. Nothing here reaches the code the programs run. */
#ifndef SIXBIT_MUSL_CXX_H
#define SIXBIT_MUSL_CXX_H
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
#include <locale.h>
typedef locale_t __locale_t;
#endif
