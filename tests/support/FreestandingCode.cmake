# Checks that the object compiled from SOURCE, among OBJECTS, refers to no symbol it does not
# define itself (`nm -u` lists none): code that must run before the C library is trusted calls
# only what its own file holds.
#
#   cmake -DNM=... -DOBJECTS=<object>;... -DSOURCE=<file name> -P FreestandingCode.cmake
cmake_minimum_required(VERSION 3.25)
set(object "")
foreach(candidate ${OBJECTS})
  if(candidate MATCHES "/${SOURCE}\\.o(bj)?$")
    set(object "${candidate}")
  endif()
endforeach()
if(object STREQUAL "" OR NOT EXISTS "${object}")
  message(FATAL_ERROR "no object of ${SOURCE} among the library's objects")
endif()
execute_process(COMMAND "${NM}" --undefined-only "${object}" RESULT_VARIABLE status OUTPUT_VARIABLE undefined
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${object}: ${errors}")
endif()
# An object with machine code names at least the functions it defines; one with none (such as an
# object of link-time optimisation's form only) proves nothing.
execute_process(COMMAND "${NM}" --defined-only "${object}" OUTPUT_VARIABLE defined)
if(NOT defined MATCHES "takeFirstLook")
  message(FATAL_ERROR "${object} holds no machine code for takeFirstLook")
endif()
if(NOT undefined STREQUAL "")
  message(FATAL_ERROR "${object} refers to symbols it does not define, which a call would reach through "
                      "the procedure linkage table:\n${undefined}")
endif()
message(STATUS "${object} refers to no symbol it does not define")
