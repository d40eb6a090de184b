# Assembles and seals the application bundles of the build, run by `cmake -P` from the build:
#   "Tessivane Sensors.app"       the companion, identifier com.zarvik.orvanta.sensors, whose
#                                 executable is "Tessivane Sensors" (the name the update check
#                                 requires of an installed or downloaded companion)
#   "Tessivane Sensors Client.app" the example client, sealed as the main application com.zarvik.orvanta
#   "Tessivane Commands Demo.app"  the local commands demonstration, com.zarvik.orvanta.commands-demo
# They are sealed with the development identity in SIGNING_DIR (private keys, 0700 folder, made
# on first use by the signing tool; it stays in the build folder and is never committed). Only a
# machine whose trust store trusts that identity's anchor accepts the seals: see scripts/run.
#
# Every bundle is a release: "CFBundleShortVersionString" is the project version (VERSION),
# "CFBundleVersion" the build number (BUILD_NUMBER) and "LSMinimumSystemVersion" the lowest kernel
# release the programs run on (MINIMUM_SYSTEM), the keys the update check compares with a
# release manifest. The identity's trust store ("trust-store.json") is written anew with each
# sealing, its minimum build for the companion and for the main application set to this release,
# so that whoever trusts it refuses an older release sealed by the same identity as a peer or as
# an update.
#
# Inputs: CODESIGN, COMPANION, CLIENT, DEMO (built programs), VERSION, BUILD_NUMBER, MINIMUM_SYSTEM,
# SIGNING_DIR, BUNDLES_DIR, STAMP; OBJCOPY (optional). Bundles hold stripped executables (no debug
# information, no symbol table), since every peer check hashes every sealed member; the debug
# information and the symbols are kept beside them in BUNDLES_DIR/debug ("<program>.debug"),
# each file named by a debug link in its executable, as distributions ship it.

foreach(input CODESIGN COMPANION CLIENT DEMO VERSION BUILD_NUMBER MINIMUM_SYSTEM SIGNING_DIR BUNDLES_DIR STAMP)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "SealBundles: ${input} is not set")
  endif()
endforeach()

if(NOT EXISTS "${SIGNING_DIR}/trust-store.json")
  file(REMOVE_RECURSE "${SIGNING_DIR}")
  execute_process(COMMAND "${CODESIGN}" identity --dir "${SIGNING_DIR}" --team Q7M2VX9KLT
                  OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "SealBundles: cannot make a development identity in ${SIGNING_DIR}")
  endif()
endif()

# The identity's keys (whatever minimum builds the store held before: those of an earlier sealing)
# with this release's minimum builds, put in place whole.
set(store "${SIGNING_DIR}/trust-store.json")
file(REMOVE "${store}.new")
execute_process(COMMAND "${CODESIGN}" trust-store --keys-from "${store}"
                        --minimum-build com.zarvik.orvanta.sensors "${VERSION}" "${BUILD_NUMBER}"
                        --minimum-build com.zarvik.orvanta "${VERSION}" "${BUILD_NUMBER}"
                        --out "${store}.new"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "SealBundles: cannot write the minimum builds into ${store}")
endif()
file(RENAME "${store}.new" "${store}")

function(seal_bundle name identifier program executable background)
  set(bundle "${BUNDLES_DIR}/${name}.app")
  file(REMOVE_RECURSE "${bundle}")
  file(MAKE_DIRECTORY "${bundle}/Contents/MacOS")
  set(installed "${bundle}/Contents/MacOS/${executable}")
  if(OBJCOPY)
    file(MAKE_DIRECTORY "${BUNDLES_DIR}/debug")
    get_filename_component(program_name "${program}" NAME)
    set(debug "${BUNDLES_DIR}/debug/${program_name}.debug")
    execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${program}" "${debug}" RESULT_VARIABLE status)
    if(status EQUAL 0)
      execute_process(COMMAND "${OBJCOPY}" --strip-all "--add-gnu-debuglink=${debug}" "${program}" "${installed}"
                      RESULT_VARIABLE status)
    endif()
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "SealBundles: cannot split the debug information of ${program}")
    endif()
  else()
    file(COPY_FILE "${program}" "${installed}")
  endif()
  file(CHMOD "${installed}"
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(agent "")
  if(background)
    set(agent "\t<key>LSUIElement</key>\n\t<true/>\n")
  endif()
  file(WRITE "${bundle}/Contents/Info.plist"
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
\t<key>CFBundleExecutable</key>
\t<string>${executable}</string>
\t<key>CFBundleIdentifier</key>
\t<string>${identifier}</string>
\t<key>CFBundleName</key>
\t<string>${name}</string>
\t<key>CFBundlePackageType</key>
\t<string>APPL</string>
\t<key>CFBundleShortVersionString</key>
\t<string>${VERSION}</string>
\t<key>CFBundleVersion</key>
\t<string>${BUILD_NUMBER}</string>
\t<key>LSMinimumSystemVersion</key>
\t<string>${MINIMUM_SYSTEM}</string>
${agent}</dict>
</plist>
")
  execute_process(COMMAND "${CODESIGN}" seal --bundle "${bundle}" --identifier "${identifier}"
                          --key "${SIGNING_DIR}/leaf.key" --chain "${SIGNING_DIR}/leaf.cert"
                          --chain "${SIGNING_DIR}/intermediate.cert"
                  OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "SealBundles: cannot seal ${bundle}")
  endif()
  execute_process(COMMAND "${CODESIGN}" notarize --bundle "${bundle}" --notary-key "${SIGNING_DIR}/notary.key"
                  OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "SealBundles: cannot notarise ${bundle}")
  endif()
endfunction()

seal_bundle("Tessivane Sensors" com.zarvik.orvanta.sensors "${COMPANION}" "Tessivane Sensors" TRUE)
seal_bundle("Tessivane Sensors Client" com.zarvik.orvanta "${CLIENT}" tessivane-sensors-client FALSE)
seal_bundle("Tessivane Commands Demo" com.zarvik.orvanta.commands-demo "${DEMO}" tessivane-commands-demo FALSE)
# One line for the three (each tool's own "sealed" and "notarized" said nothing more).
message(STATUS "SealBundles: sealed and notarised Tessivane Sensors.app, Tessivane Sensors Client.app and "
               "Tessivane Commands Demo.app in ${BUNDLES_DIR} with the identity in ${SIGNING_DIR}")
file(TOUCH "${STAMP}")
