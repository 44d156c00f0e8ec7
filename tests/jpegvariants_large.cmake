# The 32-bit veska.exe converts a file of 800 MiB, which only a process with
# more than 2 GiB of addresses can hold beside its conversion (a few seconds
# under Wine, 1.6 GB of memory: run alone).
if(TARGET veska AND WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_test(NAME cli_large_input
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/jpegvariants-large-input ${CMAKE_SOURCE_DIR}/samples
            $<TARGET_FILE:veska> $<TARGET_FILE_DIR:veska>/VESKA32.dll ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(cli_large_input PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
endif()
