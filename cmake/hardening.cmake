# Hardened programs, on by default: the compile flags Debian gives its own
# packages, the processor's control-flow protection, and a static
# position-independent link with read-only relocations resolved at start, so
# that every run gets its own addresses. Each flag is used only where the
# compiler takes it. Checking builds (SIXBIT_SANITIZE, SIXBIT_FUZZ) keep their
# own flags. scripts/hardening_check.py checks the built programs.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)

option(SIXBIT_HARDEN "Build with hardening flags and link the programs as static PIE" ON)

# How the programs link, for scripts/hardening_check.py: static-pie, static
# or dynamic. SIXBIT_PROGRAM_LINK_OPTIONS is applied to the programs only.
set(SIXBIT_LINK_MODE dynamic)
set(SIXBIT_PROGRAM_LINK_OPTIONS "")
if(SIXBIT_STATIC)
  set(SIXBIT_LINK_MODE static)
  set(SIXBIT_PROGRAM_LINK_OPTIONS -static)
endif()

if(SIXBIT_HARDEN AND NOT SIXBIT_SANITIZE AND NOT SIXBIT_FUZZ)
  set(hardening_flags -fPIE)
  foreach(flag -fstack-protector-strong -fstack-clash-protection)
    string(MAKE_C_IDENTIFIER "sixbit_has${flag}" var)
    check_cxx_compiler_flag("${flag} -Werror" ${var})
    if(${var})
      list(APPEND hardening_flags ${flag})
    endif()
  endforeach()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(cf_flag -fcf-protection=full)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    set(cf_flag -mbranch-protection=standard)
  endif()
  if(cf_flag)
    check_cxx_compiler_flag("${cf_flag} -Werror" sixbit_has_cf_protection)
    if(sixbit_has_cf_protection)
      list(APPEND hardening_flags ${cf_flag})
    endif()
  endif()
  # Fortified libc calls need optimisation (glibc warns without it), so not in
  # Debug builds. Level 3 checks sizes known only at run time too; glibc
  # quietly falls back to 2 with a compiler that lacks it, so ask the headers.
  set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
  check_cxx_source_compiles([[
    #include <cstring>
    #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
    #error fortify level below 3
    #endif
    int main() { return 0; }]] sixbit_has_fortify_3)
  unset(CMAKE_REQUIRED_FLAGS)
  set(fortify_level 2)
  if(sixbit_has_fortify_3)
    set(fortify_level 3)
  endif()
  list(APPEND hardening_flags
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE$<SEMICOLON>-D_FORTIFY_SOURCE=${fortify_level}>)
  add_compile_options(${hardening_flags})

  set(relro_options -Wl,-z,relro,-z,now -Wl,-z,noexecstack)
  if(SIXBIT_STATIC AND SIXBIT_LIBC STREQUAL "musl")
    # musl ships rcrt1.o for every architecture it supports
    # (cmake/programs_libc.cmake stops where it is missing). The linker is
    # told itself that there is no dynamic linker: gcc 12's driver for arm
    # knows no -static-pie of its own and would name one.
    set(SIXBIT_LINK_MODE static-pie)
    set(SIXBIT_PROGRAM_LINK_OPTIONS -static-pie -Wl,--no-dynamic-linker -Wl,-z,text ${relro_options})
  elseif(SIXBIT_STATIC)
    # glibc links static PIE only where it ships rcrt1.o (amd64 and arm64 in
    # Debian, not s390x or armhf): elsewhere the programs link plain static.
    set(CMAKE_REQUIRED_FLAGS -fPIE)
    set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie ${relro_options})
    check_cxx_source_compiles("int main() { return 0; }" sixbit_has_static_pie)
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(sixbit_has_static_pie)
      set(SIXBIT_LINK_MODE static-pie)
      set(SIXBIT_PROGRAM_LINK_OPTIONS -static-pie ${relro_options})
    else()
      message(STATUS "sixbit: the C library for ${CMAKE_SYSTEM_PROCESSOR} cannot link static PIE "
        "(${CMAKE_CXX_COMPILER} -static-pie fails): the programs link with -static, at fixed addresses")
      list(APPEND SIXBIT_PROGRAM_LINK_OPTIONS ${relro_options})
    endif()
  else()
    set(SIXBIT_PROGRAM_LINK_OPTIONS -pie ${relro_options})
  endif()
  string(REPLACE ";" " " flags_text "${hardening_flags}")
  string(GENEX_STRIP "${flags_text}" flags_text)
  string(STRIP "${flags_text}" flags_text)
  # musl's headers have no checked variants: the flag changes nothing in
  # the programs there, only in the tests' code over glibc.
  set(fortify_note "")
  if(SIXBIT_LIBC STREQUAL "musl")
    set(fortify_note ", in the tests only: musl has no fortified calls")
  endif()
  message(STATUS "sixbit: hardened, ${SIXBIT_LINK_MODE} programs; "
    "${flags_text} -D_FORTIFY_SOURCE=${fortify_level} (not in Debug${fortify_note})")
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sixbit_link_mode.txt CONTENT "${SIXBIT_LINK_MODE}\n" @ONLY)
