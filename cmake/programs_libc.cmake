# The programs' C library, decided here for every build (native, cross,
# release, CI): SIXBIT_LIBC is musl, a C library made for static linking, or
# system, the compiler's own (glibc on Debian). A static program against musl
# is a tenth of one against glibc, and musl ships the static-PIE start file
# (rcrt1.o) on every architecture it supports. The unit tests, benchmarks
# and checking builds keep the system C library (GoogleTest needs the whole
# C++ runtime); the programs' code is compiled a second time for them.
#
# Over musl the programs use only the header-only parts of the C++ library:
# no exceptions, no RTTI, no thread-safe statics (the programs have one
# thread), no allocation. They link with -nostdlib: musl's start files and
# libc.a, and the compiler's libgcc and crtbegin/crtend, nothing else.
#
# SIXBIT_LIBC itself is decided in the top CMakeLists.txt, before the
# hardening flags (static PIE depends on the C library). This sets
# SIXBIT_PROGRAM_LIBC_TARGET, an interface target that carries all of the
# above to the libraries the programs link, or nothing for system.

set(SIXBIT_PROGRAM_LIBC_TARGET "")
# The start file that begins every program, by the link mode: rcrt1.o a
# static-PIE one, crt1.o one at fixed addresses, Scrt1.o a dynamic PIE one.
set(start_file crt1.o)
if(SIXBIT_LINK_MODE STREQUAL "static-pie")
  set(start_file rcrt1.o)
elseif(SIXBIT_LINK_MODE STREQUAL "dynamic")
  set(start_file Scrt1.o)
endif()
# The compiler as the queries below ask it, with the target it builds for
# when that is given apart (clang's --target from CMAKE_CXX_COMPILER_TARGET).
set(compiler ${CMAKE_CXX_COMPILER})
if(CMAKE_CXX_COMPILER_TARGET AND CMAKE_CXX_COMPILE_OPTIONS_TARGET)
  list(APPEND compiler ${CMAKE_CXX_COMPILE_OPTIONS_TARGET}${CMAKE_CXX_COMPILER_TARGET})
endif()
if(SIXBIT_LIBC STREQUAL "musl")
  # musl's multiarch name: the target's Debian multiarch name with gnu turned
  # into musl (x86_64-linux-gnu: x86_64-linux-musl; arm-linux-gnueabihf:
  # arm-linux-musleabihf; mips64el-linux-gnuabi64: mips64el-linux-musl). gcc
  # and clang on Debian both answer -print-multiarch; a compiler that does
  # not is asked its target (-dumpmachine), whose vendor field clang fills
  # (x86_64-pc-linux-gnu) and Debian's names leave out, and whose i686 and
  # armv7 Debian calls i386 and arm.
  execute_process(COMMAND ${compiler} -print-multiarch OUTPUT_VARIABLE gnu_target
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT gnu_target)
    execute_process(COMMAND ${compiler} -dumpmachine OUTPUT_VARIABLE gnu_target
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE "^([^-]+)-[^-]+-(linux-.*)$" "\\1-\\2" gnu_target "${gnu_target}")
    string(REGEX REPLACE "^i[3-6]86-" "i386-" gnu_target "${gnu_target}")
    string(REGEX REPLACE "^armv[0-9][^-]*-" "arm-" gnu_target "${gnu_target}")
  endif()
  string(REGEX REPLACE "-gnu(abi64)?" "-musl" musl_target "${gnu_target}")
  set(SIXBIT_MUSL_TARGET ${musl_target} CACHE STRING "musl's multiarch name for the target")
  set(SIXBIT_MUSL_LIB_DIR /usr/lib/${SIXBIT_MUSL_TARGET} CACHE PATH "musl's libc.a and start files")
  set(SIXBIT_MUSL_INCLUDE_DIR /usr/include/${SIXBIT_MUSL_TARGET} CACHE PATH "musl's headers")
  if(NOT EXISTS ${SIXBIT_MUSL_LIB_DIR}/libc.a OR NOT EXISTS ${SIXBIT_MUSL_LIB_DIR}/rcrt1.o
     OR NOT EXISTS ${SIXBIT_MUSL_INCLUDE_DIR}/stdio.h)
    execute_process(COMMAND dpkg-architecture -t ${gnu_target} -qDEB_HOST_ARCH
      OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    message(FATAL_ERROR "No musl for ${gnu_target} in ${SIXBIT_MUSL_LIB_DIR} and "
      "${SIXBIT_MUSL_INCLUDE_DIR}: install the Debian package musl-dev:${deb_arch} "
      "(dpkg --add-architecture ${deb_arch} first for another architecture); if it is "
      "installed elsewhere, name its multiarch name with -DSIXBIT_MUSL_TARGET=... or its "
      "folders with -DSIXBIT_MUSL_LIB_DIR=... -DSIXBIT_MUSL_INCLUDE_DIR=...; or link the "
      "programs against the system C library with -DSIXBIT_LIBC=system")
  endif()

  # The compiler's own headers stay (the C++ library's and its own, such as
  # the intrinsics); the C library's give way to musl's. The Linux headers
  # (linux/, asm/, asm-generic/) that the run includes are taken from where
  # they are and linked into one folder, without the glibc headers beside them.
  set(cxx_dirs "")
  execute_process(COMMAND ${compiler} -print-file-name=include
    OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(dir MATCHES "/c\\+\\+/" OR dir STREQUAL compiler_include)
      list(APPEND cxx_dirs ${dir})
    endif()
    foreach(sub linux asm asm-generic)
      if(NOT kernel_${sub} AND IS_DIRECTORY ${dir}/${sub})
        set(kernel_${sub} ${dir}/${sub})
      endif()
    endforeach()
  endforeach()
  set(kernel_headers ${CMAKE_BINARY_DIR}/linux-headers)
  file(MAKE_DIRECTORY ${kernel_headers})
  foreach(sub linux asm asm-generic)
    if(NOT kernel_${sub})
      message(FATAL_ERROR "No Linux headers (${sub}/) for ${gnu_target}: install linux-libc-dev")
    endif()
    file(CREATE_LINK ${kernel_${sub}} ${kernel_headers}/${sub} SYMBOLIC)
  endforeach()

  execute_process(COMMAND ${compiler} -print-file-name=libgcc.a
    OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${compiler} -print-file-name=crtbeginS.o
    OUTPUT_VARIABLE crtbegin OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${compiler} -print-file-name=crtendS.o
    OUTPUT_VARIABLE crtend OUTPUT_STRIP_TRAILING_WHITESPACE)

  set(start_file ${SIXBIT_MUSL_LIB_DIR}/${start_file})
  add_library(sixbit_program_libc INTERFACE)
  set(include_options -nostdinc)
  foreach(dir IN LISTS cxx_dirs ITEMS ${SIXBIT_MUSL_INCLUDE_DIR} ${kernel_headers})
    list(APPEND include_options "SHELL:-isystem ${dir}")
  endforeach()
  # cmake/musl_cxx.h: what the C++ library's glibc configuration expects of
  # the C library, given over musl.
  target_compile_options(sixbit_program_libc INTERFACE ${include_options}
    "SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/musl_cxx.h"
    -fno-exceptions -fno-rtti -fno-threadsafe-statics)
  # Start files before the objects; libc.a, libgcc and the end files after
  # every library (this target is the last the programs' libraries link).
  target_link_options(sixbit_program_libc INTERFACE -nostdlib
    ${start_file}
    ${SIXBIT_MUSL_LIB_DIR}/crti.o ${crtbegin})
  target_link_libraries(sixbit_program_libc INTERFACE
    -Wl,--start-group ${SIXBIT_MUSL_LIB_DIR}/libc.a ${libgcc} -Wl,--end-group
    ${crtend} ${SIXBIT_MUSL_LIB_DIR}/crtn.o)
  set(SIXBIT_PROGRAM_LIBC_TARGET sixbit_program_libc)
  message(STATUS "sixbit: the programs link against musl (${SIXBIT_MUSL_LIB_DIR})")
else()
  execute_process(COMMAND ${compiler} -print-file-name=${start_file}
    OUTPUT_VARIABLE start_file OUTPUT_STRIP_TRAILING_WHITESPACE)
  message(STATUS "sixbit: the programs link against the system C library")
endif()
# For the scripts: the C library (musl or system), and the start file (the
# hardening check reads its control-flow marks).
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sixbit_libc.txt CONTENT "${SIXBIT_LIBC}\n" @ONLY)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sixbit_start_file.txt CONTENT "${start_file}\n" @ONLY)
