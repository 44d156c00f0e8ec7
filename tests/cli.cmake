# End-to-end runs of the veska tool on the samples: natively the tool linked
# to libveska32.so, in a cross build through the build's emulator (veska.exe
# beside VESKA32.dll under Wine, the Linux tool under qemu-user). The checks
# (tests/cli/cli-test) run on the host either way and judge the results with
# djpeg and ImageMagick.
if(TARGET veska)
  set(VESKA_CLI_COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:veska>)
  foreach(group help info convert archive sigint sigterm segment bitmap presenter man)
    add_test(NAME cli_${group}
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cli/cli-test ${group} ${PROJECT_SOURCE_DIR}/samples
              ${VESKA_CLI_COMMAND})
    set_tests_properties(cli_${group} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT VESKA_MAN=${PROJECT_BINARY_DIR}/veska.1)
  endforeach()
endif()
