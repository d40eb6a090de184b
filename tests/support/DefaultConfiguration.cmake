# Configures the source tree the way someone who names no option would, and checks that the
# result is a release build, not a development build (which would honour the user's own trust store) and that it
# says that no anchor is built in; that keys built in are taken, and a malformed one refused by
# name; then that asking for the tests without naming the development build is refused in one
# line.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P DefaultConfiguration.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")

# No build type either (not even from the environment, which CMake would take).
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=CMAKE_BUILD_TYPE
                        "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/defaults" -G Ninja
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  file(REMOVE_RECURSE "${WORK_DIR}")
  message(FATAL_ERROR "a configuration with defaults failed:\n${output}${errors}")
endif()
file(STRINGS "${WORK_DIR}/defaults/CMakeCache.txt" development REGEX "^TESSIVANE_DEVELOPMENT_BUILD:")
file(STRINGS "${WORK_DIR}/defaults/CMakeCache.txt" tests REGEX "^TESSIVANE_TESTS:")
if(NOT development STREQUAL "TESSIVANE_DEVELOPMENT_BUILD:BOOL=OFF" OR NOT tests STREQUAL "TESSIVANE_TESTS:BOOL=OFF"
   OR output MATCHES "Development build")
  file(REMOVE_RECURSE "${WORK_DIR}")
  message(FATAL_ERROR "a configuration with defaults is a development build: ${development}, ${tests}")
endif()
# No build type is a release build: every compilation optimised (-O2), as the build's hidden
# visibility and whole-program links assume; none at -O0 for want of a level.
file(STRINGS "${WORK_DIR}/defaults/CMakeCache.txt" type REGEX "^CMAKE_BUILD_TYPE:")
file(STRINGS "${WORK_DIR}/defaults/compile_commands.json" commands REGEX "\"command\":")
list(FILTER commands EXCLUDE REGEX " -O2 ")
if(NOT type STREQUAL "CMAKE_BUILD_TYPE:STRING=Release" OR commands)
  list(LENGTH commands unoptimised)
  file(REMOVE_RECURSE "${WORK_DIR}")
  message(FATAL_ERROR "a configuration without a build type is not a release build: ${type}, "
                      "${unoptimised} compilations without -O2")
endif()
# Without anchors built in, such a build trusts nothing until the system store exists: the
# configuration says so where a packager sees it.
if(NOT errors MATCHES "No code-signing anchor is built in .*/etc/tessivane/trust-store.json")
  file(REMOVE_RECURSE "${WORK_DIR}")
  message(FATAL_ERROR "a configuration without built-in anchors did not say so:\n${output}${errors}")
endif()

# Keys built in: 64 hex digits each, separated by commas; anything else is refused by name.
set(key "1f66f1c8848942b3a04bab7bec52b9110bb96b006520e31506c55c863a464e59")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/anchors" -G Ninja
                        -DCMAKE_BUILD_TYPE=Release "-DTESSIVANE_TRUSTED_ANCHORS=${key},${key}"
                        "-DTESSIVANE_TRUSTED_NOTARIES=${key}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR errors MATCHES "No code-signing anchor")
  file(REMOVE_RECURSE "${WORK_DIR}")
  message(FATAL_ERROR "a configuration with anchors built in failed or said it had none:\n${output}${errors}")
endif()
string(SUBSTRING "${key}" 1 63 short)
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/short" -G Ninja
                        -DCMAKE_BUILD_TYPE=Release "-DTESSIVANE_TRUSTED_ANCHORS=${key},${short}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(status EQUAL 0 OR NOT errors MATCHES "TESSIVANE_TRUSTED_ANCHORS must be 64-digit hex keys")
  file(REMOVE_RECURSE "${WORK_DIR}")
  message(FATAL_ERROR "a key of 63 digits was not refused by name:\n${output}${errors}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/tests" -G Ninja
                        -DCMAKE_BUILD_TYPE=Release -DTESSIVANE_TESTS=ON
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
file(REMOVE_RECURSE "${WORK_DIR}")
if(status EQUAL 0 OR NOT errors MATCHES "-DTESSIVANE_DEVELOPMENT_BUILD=ON")
  message(FATAL_ERROR "tests without a development build were not refused by name:\n${output}${errors}")
endif()
