# What VESKA32.dll needs at run time, read from its import table on the host:
# system DLLs only, and for the shipped 32-bit DLL only functions Windows XP
# SP3 has (imports/xp-sp3.txt).
if(WIN32)
  set(VESKA_IMPORT_ALLOW_LIST)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(VESKA_IMPORT_ALLOW_LIST ${CMAKE_CURRENT_SOURCE_DIR}/imports/xp-sp3.txt)
  endif()
  add_test(NAME dll_imports
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/imports/check-imports ${CMAKE_OBJDUMP}
            $<TARGET_FILE:veska32> ${VESKA_IMPORT_ALLOW_LIST})
  # veska.exe: the same for the tool, which imports VESKA32.dll besides (the
  # 32-bit one is built by the DLL's compilers for that: see separate-dll.cmake).
  if(TARGET veska AND VESKA_IMPORT_ALLOW_LIST)
    add_test(NAME tool_imports
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/imports/check-imports ${CMAKE_OBJDUMP}
              $<TARGET_FILE:veska> ${VESKA_IMPORT_ALLOW_LIST} $<TARGET_FILE:veska32>)
  endif()
endif()
