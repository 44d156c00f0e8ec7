# What VESKA32.dll needs at run time, read from its import table on the host:
# system DLLs only, and only functions the oldest Windows it claims has: XP
# SP3 for the 32-bit DLL (imports/xp-sp3.txt), XP x64 and Server 2003 for the
# 64-bit one (the same list and imports/xp-x64.txt).
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(VESKA_IMPORT_CHECK --windows 5.1)
    set(VESKA_IMPORT_ALLOW_LISTS ${CMAKE_CURRENT_SOURCE_DIR}/imports/xp-sp3.txt)
  else()
    set(VESKA_IMPORT_CHECK --windows 5.2)
    set(VESKA_IMPORT_ALLOW_LISTS ${CMAKE_CURRENT_SOURCE_DIR}/imports/xp-sp3.txt
      ${CMAKE_CURRENT_SOURCE_DIR}/imports/xp-x64.txt)
  endif()
  add_test(NAME dll_imports
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/imports/check-imports ${VESKA_IMPORT_CHECK} ${CMAKE_OBJDUMP}
            $<TARGET_FILE:veska32> ${VESKA_IMPORT_ALLOW_LISTS})
  # veska.exe: the same for the tool, which imports VESKA32.dll besides (it
  # is built by the DLL's compilers for that: see separate-dll.cmake).
  if(TARGET veska)
    add_test(NAME tool_imports
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/imports/check-imports ${VESKA_IMPORT_CHECK}
              --host-of $<TARGET_FILE:veska32> ${CMAKE_OBJDUMP} $<TARGET_FILE:veska> ${VESKA_IMPORT_ALLOW_LISTS})
  endif()
endif()
