# End-to-end runs of the veska tool on the samples: natively the tool linked
# to libveska32.so, in the Windows build veska.exe beside VESKA32.dll under
# Wine. The checks (tests/cli/cli-test) run on the host either way and judge
# the results with djpeg and ImageMagick.
if(TARGET veska)
  if(WIN32)
    set(VESKA_CLI_COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-run $<TARGET_FILE:veska>)
  else()
    set(VESKA_CLI_COMMAND $<TARGET_FILE:veska>)
  endif()
  foreach(group help info convert archive sigint sigterm segment bitmap presenter man)
    add_test(NAME cli_${group}
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cli/cli-test ${group} ${CMAKE_SOURCE_DIR}/samples
              ${VESKA_CLI_COMMAND})
    set_tests_properties(cli_${group} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT VESKA_MAN=${CMAKE_BINARY_DIR}/veska.1)
  endforeach()
endif()
