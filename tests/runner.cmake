# The Windows test runner: a page fault in a test program must fail its test
# however Wine exits (see cmake/wine-run).
if(WIN32)
  add_executable(veska_runner_probe ${CMAKE_CURRENT_SOURCE_DIR}/runner/runner_probe.cpp)
  target_link_libraries(veska_runner_probe PRIVATE ${VESKA_GTEST})
  target_link_options(veska_runner_probe PRIVATE -static)
  add_test(NAME wine_run_fails_a_page_fault
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/runner/check-wine-run ${CMAKE_SOURCE_DIR}/cmake/wine-run
            $<TARGET_FILE:veska_runner_probe>)
endif()
