# The imaging decoder (desktop/wic/) under Wine's imaging component: one
# program, run in a Wine prefix of its own, since it registers the decoder
# and holds the whole registry to what it was before the registration; the
# 32-bit one also in a 64-bit prefix.
if(WIN32 AND TARGET veska32_wic)
  add_executable(wic_tests ${CMAKE_CURRENT_SOURCE_DIR}/wic/wic_test.cpp)
  target_link_libraries(wic_tests PRIVATE veska_test_support veska32_host ole32 oleaut32 uuid windowscodecs)
  target_link_options(wic_tests PRIVATE -static)
  # The Linux loaders' pictures too (desktop/tests/make-cases), so that the
  # decoder answers the same table of cases they do.
  set(VESKA_WIC_CASES ${VESKA_FIXTURE_DIR}/desktop-cases)
  add_custom_command(OUTPUT ${VESKA_WIC_CASES}/.stamp
    COMMAND ${PROJECT_SOURCE_DIR}/desktop/tests/make-cases ${VESKA_WIC_CASES}
    COMMAND ${CMAKE_COMMAND} -E touch ${VESKA_WIC_CASES}/.stamp
    DEPENDS ${PROJECT_SOURCE_DIR}/desktop/tests/make-cases ${PROJECT_SOURCE_DIR}/tests/fixtures/make-jpegvariants
    COMMENT "Test fixtures: the desktop loaders' cases")
  add_custom_target(wic_cases DEPENDS ${VESKA_WIC_CASES}/.stamp)
  add_dependencies(wic_tests veska_fixtures wic_cases veska32_wic)
  add_test(NAME wic_decoder
    COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix-wic
            ${PROJECT_SOURCE_DIR}/cmake/wine-run --gtest $<TARGET_FILE:wic_tests>)
  set_tests_properties(wic_decoder PROPERTIES TIMEOUT 600)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # The 32-bit decoder on 64-bit Windows, where most 32-bit programs run:
    # registered in the 32-bit view of the registry, for 32-bit programs.
    add_test(NAME wic_decoder_wow64
      COMMAND ${CMAKE_COMMAND} -E env VESKA_WINE_ARCH=win64 WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix-wic64
              ${PROJECT_SOURCE_DIR}/cmake/wine-run --gtest $<TARGET_FILE:wic_tests>)
    set_tests_properties(wic_decoder_wow64 PROPERTIES TIMEOUT 600)
  endif()

  # Its import table: XP's system DLLs (ole32's COM calls among them) and
  # the functions VESKA32.dll exports.
  add_test(NAME wic_imports
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/imports/check-imports ${VESKA_IMPORT_CHECK}
            --host-of $<TARGET_FILE:veska32> --also ole32.dll ${CMAKE_OBJDUMP} $<TARGET_FILE:veska32_wic>
            ${VESKA_IMPORT_ALLOW_LISTS} ${CMAKE_CURRENT_SOURCE_DIR}/imports/xp-wic.txt)
endif()
