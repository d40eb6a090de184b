# Checks WholePrograms.cmake itself on small programs of its own: one linked whole with debug
# information passes; one linked plainly fails; one linked whole without debug information has
# only its exports checked and is reported skipped, never failed; one that exports a symbol
# fails with or without debug information.
#
#   cmake -DCXX=... -DREADELF=... -DNM=... -DCHECK=WholePrograms.cmake -DWORK_DIR=... [-DSKIP=reason]
#         -P WholeProgramsCheck.cmake
cmake_minimum_required(VERSION 3.25)
if(DEFINED SKIP)
  message("SKIPPED: ${SKIP}")
  return()
endif()
foreach(input CXX READELF NM CHECK WORK_DIR)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "WholeProgramsCheck: ${input} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/program.cpp" "int answer(int x) { return x * 2; }\nint main(int argc, char**) { return answer(argc) - 2; }\n")

set(failures "")
# name | compile and link options | whether the check fails | what its output says
set(cases
    "whole|-O2,-flto,-g|0|1 programs linked whole"
    "plain|-O2,-g|1|plain: not linked whole"
    "without-debug-information|-O2,-flto|0|SKIPPED: none of the 1 programs exports a symbol of its own, but 1 carry no debug information"
    "exporting|-O2,-flto,-g,-rdynamic|1|exporting: exports symbols of its own"
    "exporting-without-debug-information|-O2,-flto,-rdynamic|1|exporting-without-debug-information: exports symbols of its own")
foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 options)
  list(GET fields 2 fails)
  list(GET fields 3 expected)
  string(REPLACE "," ";" options "${options}")
  set(program "${WORK_DIR}/${name}")
  execute_process(COMMAND "${CXX}" ${options} "${WORK_DIR}/program.cpp" -o "${program}"
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    file(REMOVE_RECURSE "${WORK_DIR}")
    message(FATAL_ERROR "WholeProgramsCheck: ${name} does not build:\n${errors}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DREADELF=${READELF}" "-DNM=${NM}" "-DPROGRAMS=${program}"
                          -P "${CHECK}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  string(APPEND output "${errors}")
  string(FIND "${output}" "${expected}" found)
  if(fails AND status EQUAL 0)
    string(APPEND failures "${name}: passed, but should have failed:\n${output}")
  elseif(NOT fails AND NOT status EQUAL 0)
    string(APPEND failures "${name}: failed, but should have passed:\n${output}")
  endif()
  if(found EQUAL -1)
    string(APPEND failures "${name}: does not say \"${expected}\":\n${output}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
if(NOT failures STREQUAL "")
  # What the check said must not read as this test's own skip.
  string(REPLACE "SKIPPED: " "(skipped) " failures "${failures}")
  message(FATAL_ERROR "The whole-program check judged wrongly:\n${failures}")
endif()
message("The whole-program check judges what it can read, and says what it cannot.")
