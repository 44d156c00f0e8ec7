# The Windows test runner: a page fault in a test program must fail its test
# however Wine exits (see cmake/wine-run).
if(WIN32)
  add_executable(veska_runner_probe ${CMAKE_CURRENT_SOURCE_DIR}/runner/runner_probe.cpp)
  target_link_libraries(veska_runner_probe PRIVATE ${VESKA_GTEST})
  target_link_options(veska_runner_probe PRIVATE -static)
  add_test(NAME wine_run_fails_a_page_fault
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/runner/check-wine-run ${PROJECT_SOURCE_DIR}/cmake/wine-run
            $<TARGET_FILE:veska_runner_probe>)
endif()

# The emulator of the 32-bit x86 Linux build presents a CPU without SSE:
# cpuid offers none, and an SSE or SSE2 instruction faults instead of running
# (a Pentium III model, say, would run SSE2 and prove nothing).
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
  add_executable(veska_sse_probe ${CMAKE_CURRENT_SOURCE_DIR}/runner/sse_probe.c)
  add_test(NAME emulator_offers_no_sse COMMAND veska_sse_probe cpuid)
  set_tests_properties(emulator_offers_no_sse PROPERTIES PASS_REGULAR_EXPRESSION "cpuid: sse 0, sse2 0")
  foreach(set sse sse2)
    add_test(NAME emulator_faults_on_${set}
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/runner/expect-illegal-instruction
              ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:veska_sse_probe> ${set})
  endforeach()
endif()
