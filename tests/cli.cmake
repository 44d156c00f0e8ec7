# End-to-end runs of the veska tool on the samples: natively the tool linked
# to libveska32.so, in a cross build through the build's emulator (veska.exe
# beside VESKA32.dll under Wine, the Linux tool under qemu-user). The checks
# (tests/cli/cli-test) run on the host either way and judge the results with
# djpeg and ImageMagick.
if(TARGET veska)
  set(VESKA_CLI_COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:veska>)
  # Tests that limit the memory cannot run the sanitizers' builds.
  set(VESKA_CLI_SANITIZED "")
  if(VESKA_SANITIZE)
    set(VESKA_CLI_SANITIZED 1)
  endif()
  foreach(group help info convert archive inputs options jobs windows sigint sigterm endings memory segment bitmap presenter man)
    add_test(NAME cli_${group}
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cli/cli-test ${group} ${PROJECT_SOURCE_DIR}/samples
              ${VESKA_CLI_COMMAND})
    set_tests_properties(cli_${group} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77
      ENVIRONMENT "VESKA_MAN=${PROJECT_BINARY_DIR}/veska.1;VESKA_FIXTURES=${PROJECT_BINARY_DIR}/fixtures;VESKA_CLI_SANITIZED=${VESKA_CLI_SANITIZED}")
  endforeach()
endif()
