# The 32-bit DLL runs on any i686 processor: vector instructions appear only
# in the kernels, which run where the processor has them.
if(WIN32 AND CMAKE_SYSTEM_PROCESSOR MATCHES "i.86")
  find_program(VESKA_OBJDUMP NAMES ${CMAKE_OBJDUMP} i686-w64-mingw32-objdump objdump)
  add_test(NAME dll_vector_isolation
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/vector-isolation ${VESKA_OBJDUMP} $<TARGET_FILE:veska32>)
endif()
