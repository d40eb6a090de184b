# Runs CTest on the fixture project in skipped/ and checks what scripts/skipped-tests says of
# its record, line for line.
#
#   cmake -DSCRIPT=<scripts/skipped-tests> -DPYTHON=<python3> -DWORK_DIR=<folder> -P SkippedTests.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/skipped" -B "${WORK_DIR}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the fixture project does not configure:\n${output}")
endif()
# CTest fails the run (one test cannot start); what matters is its record.
execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${WORK_DIR}" --output-junit "${WORK_DIR}/record.xml"
                OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND "${PYTHON}" "${SCRIPT}" --names fixture "${WORK_DIR}/record.xml"
                RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
set(expected "scripts/test: fixture: 2 of its 4 tests skipped:
    2  the machine has no battery [gtest_skip, script_skip]
scripts/test: fixture: 1 of its 4 tests could not start (CTest counts them as failed):
    1  Unable to find executable: ${WORK_DIR}/no-such-program [cannot_start]
")
if(NOT status EQUAL 0 OR NOT said STREQUAL expected)
  message(FATAL_ERROR "scripts/skipped-tests said (status ${status}):\n${said}\ninstead of:\n${expected}")
endif()
message(STATUS "scripts/skipped-tests listed the fixture's skips and the test that could not start")
