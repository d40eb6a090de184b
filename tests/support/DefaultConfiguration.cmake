# Configures the source tree the way someone who names no option would, and checks that the
# result is a release build, not a development build (which would honour the user's own trust
# store), that it says that no anchor is built in and that it builds none of the programs only the
# tests run; that keys and minimum builds built in are taken, and malformed ones refused by name;
# then that asking for the tests without naming the development build is refused in one line.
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

# Such a build builds what it installs and what a try of it runs, never the stand-ins that only
# the tests and benchmarks run.
file(STRINGS "${WORK_DIR}/defaults/CMakeCache.txt" ninja REGEX "^CMAKE_MAKE_PROGRAM:")
string(REGEX REPLACE "^[^=]*=" "" ninja "${ninja}")
execute_process(COMMAND "${ninja}" -C "${WORK_DIR}/defaults" -t query all
                RESULT_VARIABLE status OUTPUT_VARIABLE built ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT built MATCHES "\n    tessivane-sensors\n")
  file(REMOVE_RECURSE "${WORK_DIR}")
  message(FATAL_ERROR "cannot list what a configuration with defaults builds:\n${built}${errors}")
endif()
foreach(standIn tessivane-socket-peer tessivane-test-application)
  if(built MATCHES "\n    ${standIn}\n")
    file(REMOVE_RECURSE "${WORK_DIR}")
    message(FATAL_ERROR "a configuration with defaults builds ${standIn}, which only the tests run:\n${built}")
  endif()
endforeach()

# Keys and minimum builds built in: 64 hex digits each, IDENTIFIER:VERSION:BUILD each, separated
# by commas, and handed to the trust store's source; anything else is refused by name.
set(key "1f66f1c8848942b3a04bab7bec52b9110bb96b006520e31506c55c863a464e59")
set(minimums "com.zarvik.orvanta.sensors:1.1.0:1,com.zarvik.orvanta:1.1.0:2.1")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/anchors" -G Ninja
                        -DCMAKE_BUILD_TYPE=Release "-DTESSIVANE_TRUSTED_ANCHORS=${key},${key}"
                        "-DTESSIVANE_TRUSTED_NOTARIES=${key}" "-DTESSIVANE_MINIMUM_BUILDS=${minimums}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR errors MATCHES "No code-signing anchor")
  file(REMOVE_RECURSE "${WORK_DIR}")
  message(FATAL_ERROR "a configuration with anchors built in failed or said it had none:\n${output}${errors}")
endif()
file(READ "${WORK_DIR}/anchors/build.ninja" rules)
string(FIND "${rules}" "TESSIVANE_BUILTIN_MINIMUM_BUILDS=\\\"${minimums}\\\"" found)
if(found EQUAL -1)
  file(REMOVE_RECURSE "${WORK_DIR}")
  message(FATAL_ERROR "the minimum builds do not reach the trust store's source")
endif()
# In the folder just configured, whose compiler is known already: each refusal comes at once.
foreach(malformed "com.zarvik.orvanta.sensors:1.1.0" "com.zarvik.orvanta.sensors:1.x:1"
                  "com.zarvik.orvanta.sensors:1.1.0:1,")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/anchors" -G Ninja
                          "-DTESSIVANE_MINIMUM_BUILDS=${malformed}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(status EQUAL 0 OR NOT errors MATCHES "TESSIVANE_MINIMUM_BUILDS must be")
    file(REMOVE_RECURSE "${WORK_DIR}")
    message(FATAL_ERROR "the minimum builds ${malformed} were not refused by name:\n${output}${errors}")
  endif()
endforeach()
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
