# Reproducible builds: the same sources give the same programs and package
# bytes whatever the build directory and the clock.
#
# SOURCE_DATE_EPOCH (seconds since 1970), when not set in the environment, is
# the date of the newest packaging/changelog entry. It dates the manual page
# here and the package's files when cpack runs (packaging/cpack_config.cmake.in).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(SIXBIT_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
  string(REGEX REPLACE "^ -- .*>  " "" changelog_date "${trailer}")
  execute_process(COMMAND date -u -d "${changelog_date}" +%s
    OUTPUT_VARIABLE SIXBIT_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed)
  if(failed OR NOT SIXBIT_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "packaging/changelog: no date in the newest entry's trailer line: '${trailer}'")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${SIXBIT_SOURCE_DATE_EPOCH}")
endif()
message(STATUS "sixbit: SOURCE_DATE_EPOCH=${SIXBIT_SOURCE_DATE_EPOCH}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sixbit_source_date_epoch.txt CONTENT "${SIXBIT_SOURCE_DATE_EPOCH}\n" @ONLY)

# No build path in a program: __FILE__, debug information and the symbol
# table's file names see "." for the sources and "build" for generated files.
# (The build directory is mapped last, so it wins when it lies in the sources.)
if(NOT SIXBIT_SANITIZE AND NOT SIXBIT_FUZZ)
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
endif()
