# The tool's outputs (tools/veska/output.cpp) on the library's replacement
# protocol: the same program on every platform, natively and under Wine.
if(TARGET veska)
  # The tool's sources but its entry point and its commands.
  set(VESKA_TOOL_SYSTEM_SOURCES ${VESKA_TOOL_SOURCES})
  list(FILTER VESKA_TOOL_SYSTEM_SOURCES INCLUDE REGEX "/(output|signals|console|paths|inputs|folders|system_[a-z]+)\\.cpp$")
  veska_test_program(veska_output_tests ${CMAKE_CURRENT_SOURCE_DIR}/output/output_test.cpp
    ${VESKA_TOOL_SYSTEM_SOURCES})
  target_include_directories(veska_output_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/veska)
  target_link_libraries(veska_output_tests PRIVATE veska32_host veska32_files)
  if(WIN32)
    add_dependencies(veska_output_tests veska32)
  endif()
endif()
