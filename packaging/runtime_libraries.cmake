# The C library and the C++ runtime that the static programs carry, as this
# machine's Debian packages name them: the packages owning the static
# libraries that this compiler links (for a cross build, the cross
# libraries). From them:
#   SIXBIT_BUILT_USING: the package's Built-Using field, "source (= version), ...";
#   sixbit_runtime_libraries.txt in the build directory, one library a line:
#     library file, binary package, source package, source version, copyright file;
#   NOTICE in the build directory, for the tarballs.
# On a machine without dpkg all stay empty, and the release refuses to go on.
set(SIXBIT_BUILT_USING "")
set(runtime_lines "")
set(notice_lines "")
set(sources_seen "")
find_program(DPKG_QUERY dpkg-query)
foreach(lib libc.a libstdc++.a libgcc.a libgcc_eh.a)
  if(NOT DPKG_QUERY)
    break()
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${lib}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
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
    set(runtime_lines "")
    break()
  endif()
  string(REGEX REPLACE ":.*" "" package "${owner}")
  execute_process(COMMAND ${DPKG_QUERY} -W "-f=\${source:Package}\\t\${source:Version}" ${package}
    OUTPUT_VARIABLE source OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\t" ";" source "${source}")
  list(GET source 0 source_name)
  list(GET source 1 source_version)
  string(APPEND runtime_lines "${lib}\t${package}\t${source_name}\t${source_version}\t"
    "/usr/share/doc/${package}/copyright\n")
  if(NOT "${source_name} ${source_version}" IN_LIST sources_seen)
    list(APPEND sources_seen "${source_name} ${source_version}")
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
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sixbit_runtime_libraries.txt CONTENT "${runtime_lines}" @ONLY)
set(SIXBIT_RUNTIME_SOURCES "${notice_lines}")
configure_file(NOTICE.in ${CMAKE_BINARY_DIR}/NOTICE @ONLY)
