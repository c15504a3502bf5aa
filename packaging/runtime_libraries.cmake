# The C library and the C++ runtime that the static programs carry, as this
# machine's Debian packages name them: the packages owning the static
# libraries that this compiler links (for a cross build, the cross
# libraries). From them:
#   SIXBIT_BUILT_USING: the package's Built-Using field, "source (= version), ...";
#   sixbit_built_using.txt in the build directory: the Built-Using field;
#   sixbit_runtime_copyrights.txt, a line per source package: its name, its
#     copyright file and the binary package that holds it;
#   sixbit_runtime_licenses.txt: the common license texts the tarballs carry;
#   NOTICE in the build directory, for the tarballs.
# On a machine without dpkg all stay empty, and the release refuses to go on.
set(SIXBIT_BUILT_USING "")
set(copyright_lines "")
set(notice_lines "")
set(sources_seen "")
find_program(DPKG_QUERY dpkg-query)
# Over musl the programs link its libc.a and the compiler's libgcc.a, with
# the C++ library's headers only (cmake/programs_libc.cmake); over glibc, the
# C++ runtime too.
if(SIXBIT_LIBC STREQUAL "musl")
  set(linked_libraries ${SIXBIT_MUSL_LIB_DIR}/libc.a libgcc.a)
  set(SIXBIT_RUNTIME_LICENSES GPL-3)
  set(SIXBIT_RUNTIME_WORDS [[
The programs in bin/ are this project's code (MIT license, in LICENSE) linked
statically with musl, a C library, and the GNU compiler's runtime (libgcc), as
Debian ships them for this architecture, and compiled with parts of the GNU
C++ library's headers (libstdc++). musl is under the MIT license, whose text
is in its copyright file (licenses/musl.copyright); libgcc and libstdc++ are
under the GNU General Public License 3 (licenses/GPL-3) with the GCC Runtime
Library Exception, which lets them be linked into programs under any license.]])
else()
  set(linked_libraries libc.a libstdc++.a libgcc.a libgcc_eh.a)
  set(SIXBIT_RUNTIME_LICENSES LGPL-2.1 GPL-3)
  set(SIXBIT_RUNTIME_WORDS [[
The programs in bin/ are this project's code (MIT license, in LICENSE) linked
statically with the GNU C Library and the GNU C++ runtime (libstdc++ and
libgcc), as Debian ships them for this architecture. Their copyright and
licenses are in licenses/: the GNU C Library is under the GNU Lesser General
Public License 2.1 (licenses/LGPL-2.1); libstdc++ and libgcc are under the GNU
General Public License 3 (licenses/GPL-3) with the GCC Runtime Library
Exception, which lets them be linked into programs under any license.]])
endif()
foreach(lib IN LISTS linked_libraries)
  if(NOT DPKG_QUERY)
    break()
  endif()
  set(path ${lib})
  if(NOT IS_ABSOLUTE ${lib})
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${lib}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  cmake_path(NORMAL_PATH path)
  execute_process(COMMAND ${DPKG_QUERY} -S ${path}
    OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed)
    file(REAL_PATH "${path}" path)
    execute_process(COMMAND ${DPKG_QUERY} -S ${path}
      OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  endif()
  if(failed)
    message(WARNING "sixbit: no Debian package owns ${path}: no Built-Using field")
    set(SIXBIT_BUILT_USING "")
    set(copyright_lines "")
    break()
  endif()
  # "musl-dev:arm64: /usr/lib/...": the package with its architecture, as
  # several architectures' copies may be installed side by side.
  string(REGEX REPLACE ": .*" "" package_instance "${owner}")
  string(REGEX REPLACE ":.*" "" package "${owner}")
  execute_process(COMMAND ${DPKG_QUERY} -W "-f=\${source:Package}\\t\${source:Version}" ${package_instance}
    OUTPUT_VARIABLE source OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\t" ";" source "${source}")
  list(GET source 0 source_name)
  list(GET source 1 source_version)
  if(NOT "${source_name} ${source_version}" IN_LIST sources_seen)
    list(APPEND sources_seen "${source_name} ${source_version}")
    string(APPEND copyright_lines "${source_name}\t/usr/share/doc/${package}/copyright\t${package_instance}\n")
    if(SIXBIT_BUILT_USING)
      string(APPEND SIXBIT_BUILT_USING ", ")
    endif()
    string(APPEND SIXBIT_BUILT_USING "${source_name} (= ${source_version})")
    string(APPEND notice_lines "- ${source_name} ${source_version}: "
      "https://snapshot.debian.org/package/${source_name}/${source_version}/\n")
  endif()
endforeach()
if(SIXBIT_BUILT_USING)
  message(STATUS "sixbit: the programs link ${SIXBIT_BUILT_USING}")
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sixbit_built_using.txt CONTENT "${SIXBIT_BUILT_USING}\n" @ONLY)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sixbit_runtime_copyrights.txt CONTENT "${copyright_lines}" @ONLY)
set(SIXBIT_RUNTIME_SOURCES "${notice_lines}")
list(JOIN SIXBIT_RUNTIME_LICENSES "\n" licenses_text)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sixbit_runtime_licenses.txt CONTENT "${licenses_text}\n" @ONLY)
configure_file(NOTICE.in ${CMAKE_BINARY_DIR}/NOTICE @ONLY)
