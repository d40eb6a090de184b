# Builds a small program the way a user of libTessivaneSensors.a builds one: compiled with no
# link-time optimisation of its own (at -O1 and at -O2 with NDEBUG) and linked at -O0, -O1 and
# -O2, against the library this build made; then runs each. Every one must give the library's
# answers: how a program is linked must not change what the library does.
#
#   cmake -DCXX=... -DLIBRARY=... -DPROGRAM=... -DINCLUDES=... -DLIBRARIES=... -DWORK_DIR=...
#         [-DSKIP=reason] -P PlainLink.cmake
cmake_minimum_required(VERSION 3.25)
if(DEFINED SKIP)
  message("SKIPPED: ${SKIP}")
  return()
endif()
foreach(input CXX LIBRARY PROGRAM INCLUDES WORK_DIR)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "PlainLink: ${input} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(include_options "")
foreach(folder ${INCLUDES})
  list(APPEND include_options "-I${folder}")
endforeach()

set(failures "")
foreach(compile "-O1" "-O2;-DNDEBUG")
  string(REPLACE ";" " " compile_text "${compile}")
  string(MAKE_C_IDENTIFIER "${compile_text}" compile_name)
  set(object "${WORK_DIR}/program${compile_name}.o")
  execute_process(COMMAND "${CXX}" -std=c++20 ${compile} ${include_options} -c "${PROGRAM}" -o "${object}"
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    file(REMOVE_RECURSE "${WORK_DIR}")
    message(FATAL_ERROR "PlainLink: the program does not compile with ${compile_text}:\n${errors}")
  endif()
  foreach(link -O0 -O1 -O2)
    set(program "${WORK_DIR}/program${compile_name}${link}")
    execute_process(COMMAND "${CXX}" ${link} "${object}" "${LIBRARY}" ${LIBRARIES} -o "${program}"
                    RESULT_VARIABLE status ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      file(REMOVE_RECURSE "${WORK_DIR}")
      message(FATAL_ERROR "PlainLink: the program compiled with ${compile_text} does not link at ${link}:\n${errors}")
    endif()
    execute_process(COMMAND "${program}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      string(APPEND failures "compiled with ${compile_text}, linked at ${link}: status ${status}\n${output}${errors}")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "The library's answers depend on how the program is linked:\n${failures}")
endif()
message("The program gave the library's answers at every compile and link level.")
