# What the programs link, from this build's C library and link mode, and
# every text that says so; the copyright file, NOTICE, Built-Using and the
# package's description all come from here, so they cannot disagree.
# Static programs carry the C library and the C++ runtime, as this machine's
# Debian packages name them: the packages owning the static libraries that
# this compiler links (for a cross build, the cross libraries). From them:
#   SIXBIT_BUILT_USING: the package's Built-Using field, "source (= version), ...";
#   sixbit_built_using.txt in the build directory: the Built-Using field;
#   sixbit_runtime_copyrights.txt, a line per source package: its name, its
#     copyright file and the binary package that holds it;
#   sixbit_runtime_licenses.txt: the common license texts the tarballs carry;
#   NOTICE in the build directory, for the tarballs;
#   packaging/copyright in the build directory, the Debian copyright file;
#   SIXBIT_RUNTIME_SUMMARY: the description's sentence on linking.
# Dynamic programs load the system's shared libraries at run time: none is
# carried, all of the lists stay empty and the package's Depends names them
# (CPack's dpkg-shlibdeps). On a machine without dpkg the lists stay empty
# too, and the release refuses to go on.
set(SIXBIT_BUILT_USING "")
set(copyright_lines "")
set(sources_seen "")
set(linked_libraries "")
set(SIXBIT_RUNTIME_LICENSES "")
find_program(DPKG_QUERY dpkg-query)
# Over musl the programs link its libc.a and the compiler's libgcc.a, with
# the C++ library's headers only (cmake/programs_libc.cmake); over glibc, the
# C++ runtime too.
if(SIXBIT_LINK_MODE STREQUAL "dynamic")
  set(SIXBIT_RUNTIME_SUMMARY "The programs are linked dynamically with the system's C and C++ libraries.")
  set(linked_words "The programs are this project's code (MIT license) linked \
dynamically: at run time they load the system's shared C library and C++ \
runtime, which are not part of this distribution and come with their own \
copyright and licenses (on Debian, in the packages that sixbit's Depends names).")
elseif(SIXBIT_LIBC STREQUAL "musl")
  set(SIXBIT_RUNTIME_SUMMARY "The programs are statically linked and need nothing at run time.")
  set(linked_libraries ${SIXBIT_MUSL_LIB_DIR}/libc.a libgcc.a)
  set(SIXBIT_RUNTIME_LICENSES GPL-3)
  set(linked_words "The programs are this project's code (MIT license) linked \
statically with musl, a C library, and the GNU compiler's runtime (libgcc), \
as Debian ships them for this architecture, and compiled with parts of the \
GNU C++ library's headers (libstdc++). musl is under the MIT license; libgcc \
and libstdc++ are under the GNU General Public License 3 with the GCC Runtime \
Library Exception, which lets them be linked into programs under any license.")
else()
  set(SIXBIT_RUNTIME_SUMMARY "The programs are statically linked and need nothing at run time.")
  set(linked_libraries libc.a libstdc++.a libgcc.a libgcc_eh.a)
  set(SIXBIT_RUNTIME_LICENSES LGPL-2.1 GPL-3)
  set(linked_words "The programs are this project's code (MIT license) linked \
statically with the GNU C Library and the GNU C++ runtime (libstdc++ and \
libgcc), as Debian ships them for this architecture. The GNU C Library is \
under the GNU Lesser General Public License 2.1; libstdc++ and libgcc are \
under the GNU General Public License 3 with the GCC Runtime Library \
Exception, which lets them be linked into programs under any license.")
endif()
set(copyright_files "")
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
    set(copyright_files "")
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
    list(APPEND copyright_files /usr/share/doc/${package}/copyright)
    if(SIXBIT_BUILT_USING)
      string(APPEND SIXBIT_BUILT_USING ", ")
    endif()
    string(APPEND SIXBIT_BUILT_USING "${source_name} (= ${source_version})")
  endif()
endforeach()
if(SIXBIT_BUILT_USING)
  message(STATUS "sixbit: the programs link ${SIXBIT_BUILT_USING}")
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sixbit_built_using.txt CONTENT "${SIXBIT_BUILT_USING}\n" @ONLY)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sixbit_runtime_copyrights.txt CONTENT "${copyright_lines}" @ONLY)
list(JOIN SIXBIT_RUNTIME_LICENSES "\n" licenses_text)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sixbit_runtime_licenses.txt CONTENT "${licenses_text}\n" @ONLY)

# sixbit_wrap(OUT TEXT INDENT BLANK): TEXT's paragraphs (split at blank
# lines) in lines of at most 78 characters, each after INDENT, with BLANK
# as the line between paragraphs and no newline at the end.
function(sixbit_wrap out text indent blank)
  # A semicolon would split the lists below, and "(= version)" is kept on
  # one line: each waits as a character of its own.
  string(ASCII 30 semicolon)
  string(ASCII 31 glue)
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REPLACE "(= " "(=${glue}" text "${text}")
  string(REPLACE "\n\n" ";" paragraphs "${text}")
  set(result "")
  foreach(paragraph IN LISTS paragraphs)
    if(NOT result STREQUAL "")
      string(APPEND result "${blank}\n")
    endif()
    string(REGEX REPLACE "[ \n]+" ";" words "${paragraph}")
    set(line "")
    foreach(word IN LISTS words)
      string(LENGTH "${indent}${line} ${word}" length)
      if(NOT line STREQUAL "" AND length GREATER 78)
        string(APPEND result "${indent}${line}\n")
        set(line "")
      endif()
      if(NOT line STREQUAL "")
        string(APPEND line " ")
      endif()
      string(APPEND line "${word}")
    endforeach()
    string(APPEND result "${indent}${line}\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" result "${result}")
  string(REPLACE "${semicolon}" ";" result "${result}")
  string(REPLACE "${glue}" " " result "${result}")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# NOTICE, for the tarballs: the words above, and where a static build's
# license texts and library sources are.
set(notice_text "${linked_words}")
if(sources_seen)
  list(JOIN SIXBIT_RUNTIME_LICENSES ", " license_names)
  string(APPEND notice_text "\n\nIn licenses/ are the texts of those licenses \
(${license_names}) and the Debian copyright file of each library's source \
package, with every license and exception that applies, under the source's \
name (SOURCE.copyright). These files are Debian's own text, copied as \
Debian ships it: a version that one names is Debian's wording, not \
necessarily the version linked, which is the one listed below.\n\n\
The sources of those libraries, exactly as linked, are the Debian source \
packages:")
endif()
sixbit_wrap(SIXBIT_RUNTIME_WORDS "${notice_text}" "" "")
set(SIXBIT_RUNTIME_SOURCES "")
if(sources_seen)
  set(SIXBIT_RUNTIME_SOURCES "\n")
endif()
foreach(source IN LISTS sources_seen)
  string(REPLACE " " ";" source "${source}")
  list(GET source 0 source_name)
  list(GET source 1 source_version)
  string(APPEND SIXBIT_RUNTIME_SOURCES "\n- ${source_name} ${source_version}: "
    "https://snapshot.debian.org/package/${source_name}/${source_version}/")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/NOTICE.in ${CMAKE_BINARY_DIR}/NOTICE @ONLY)

# The copyright file's Comment: the same words, the source packages as
# Built-Using names them, and where a Debian system keeps their copyright.
set(comment_text "${linked_words}")
if(SIXBIT_BUILT_USING)
  list(JOIN copyright_files ", " copyright_files)
  list(TRANSFORM SIXBIT_RUNTIME_LICENSES PREPEND "/usr/share/common-licenses/" OUTPUT_VARIABLE license_paths)
  list(JOIN license_paths ", " license_paths)
  string(APPEND comment_text "\n\nThey are built from the Debian source packages \
${SIXBIT_BUILT_USING}. Debian ships their copyright in ${copyright_files} \
(the release tarballs in licenses/), and the licenses' texts in \
${license_paths}.")
endif()
sixbit_wrap(SIXBIT_COPYRIGHT_COMMENT "${comment_text}" " " " .")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)
