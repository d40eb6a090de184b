# Checks that every program of an optimised build is what docs/building-and-testing.md
# declares: linked whole (all of its code went through the link-time optimiser, whose compilation units gcc names "GNU
# GIMPLE"; none is plain machine code from an archive) and exporting no symbol of its own (a
# shared library's symbol that the program holds a copy of is the library's) but those EXPORTED
# names, which the programs that link the load wall export on purpose. Whether a program was
# linked whole is read from its debug information alone; of a program without any (a build
# without -g, such as Release) only its exports are checked, and the check says it was skipped.
# The sources named in PLAIN are compiled as plain machine code on purpose, and may be so.
#
#   cmake -DREADELF=... -DNM=... -DPROGRAMS=... [-DEXPORTED=name;...] [-DPLAIN=file name;...] [-DSKIP=reason]
#         -P WholePrograms.cmake
cmake_minimum_required(VERSION 3.25)
if(DEFINED SKIP)
  message("SKIPPED: ${SKIP}")
  return()
endif()
foreach(input READELF NM PROGRAMS)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "WholePrograms: ${input} is not set")
  endif()
endforeach()

# Judges the compilation units readelf listed for program `name`.
function(check_units name units)
  string(REPLACE ";" "," units "${units}")
  string(REPLACE "[" "(" units "${units}")
  string(REPLACE "]" ")" units "${units}")
  string(REPLACE "Compilation Unit @" ";" units "${units}")
  set(whole 0)
  set(plain "")
  foreach(unit ${units})
    if(NOT unit MATCHES "DW_AT_(low_pc|ranges)")
      continue()  # no code: the early debug information of a whole link
    endif()
    if(unit MATCHES "DW_AT_producer[^\n]*GNU GIMPLE")
      math(EXPR whole "${whole} + 1")
    elseif(unit MATCHES "DW_AT_name[ \t]*:[^\n]*: ([^\n]*)")
      set(source "${CMAKE_MATCH_1}")
      get_filename_component(sourceName "${source}" NAME)
      if(NOT sourceName IN_LIST PLAIN)
        list(APPEND plain "${source}")
      endif()
    endif()
  endforeach()
  if(whole EQUAL 0)
    string(APPEND failures "${name}: not linked whole (no code from the link-time optimiser)\n")
  endif()
  if(plain)
    list(LENGTH plain count)
    list(SUBLIST plain 0 3 shown)
    string(REPLACE ";" ", " shown "${shown}")
    string(APPEND failures "${name}: ${count} compilation units linked as plain machine code (${shown}...)\n")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(failures "")
set(unjudged "")
foreach(program ${PROGRAMS})
  get_filename_component(name "${program}" NAME)
  # Only the compilation units themselves (depth 1): who made each, and whether it holds code.
  execute_process(COMMAND "${READELF}" --debug-dump=info --dwarf-depth=1 "${program}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE units ERROR_QUIET)
  if(NOT status EQUAL 0)
    string(APPEND failures "${name}: readelf failed (${status})\n")
    continue()
  endif()
  if(NOT units MATCHES "Compilation Unit @")
    list(APPEND unjudged "${name}")
  else()
    check_units("${name}" "${units}")
  endif()
  execute_process(COMMAND "${NM}" -D --defined-only "${program}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE exported ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    string(APPEND failures "${name}: nm failed: ${errors}\n")
  else()
    # A symbol with a version is a shared library's, copied in (stderr@GLIBC_2.2.5).
    string(REGEX MATCHALL "[^\n]*\n" lines "${exported}")
    list(FILTER lines EXCLUDE REGEX "@")
    foreach(symbol ${EXPORTED})
      list(FILTER lines EXCLUDE REGEX " ${symbol}\n$")
    endforeach()
    if(lines)
      string(REPLACE ";" "" lines "${lines}")
      string(APPEND failures "${name}: exports symbols of its own:\n${lines}")
    endif()
  endif()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "Programs not built as declared:\n${failures}")
endif()
list(LENGTH PROGRAMS count)
if(unjudged)
  list(LENGTH unjudged without)
  string(REPLACE ";" ", " unjudged "${unjudged}")
  message("SKIPPED: none of the ${count} programs exports a symbol of its own, but ${without} carry no debug "
          "information, the only record of whether they were linked whole (${unjudged}): build with -g "
          "(RelWithDebInfo) to have that checked")
  return()
endif()
message("${count} programs linked whole, none exporting a symbol of its own.")
