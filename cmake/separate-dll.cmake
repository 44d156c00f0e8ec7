# Windows: VESKA32.dll as a build of its own. The shipped DLL needs other
# compilers than the test programs (see the toolchain file VESKA_DLL_TOOLCHAIN
# names), so it is this project once more, configured with that toolchain in
# dll/ and built for the DLL and its import libraries alone, which land in
# this build's folder beside the programs that load them. Here the DLL is an
# imported target under the usual name, so hosts link it as before. The tool,
# veska.exe, comes from that build too: its compilers' run-time needs nothing
# newer than Windows XP SP3 (the posix one's imports GetTickCount64).
include(ExternalProject)
set(VESKA_DLL_OUTPUTS ${PROJECT_BINARY_DIR}/VESKA32.dll ${PROJECT_BINARY_DIR}/libVESKA32.dll.a
  ${PROJECT_BINARY_DIR}/VESKA32.lib)
set(VESKA_DLL_TARGETS veska32 veska32_implib)
if(VESKA_TOOL)
  list(APPEND VESKA_DLL_OUTPUTS ${PROJECT_BINARY_DIR}/veska.exe)
  list(APPEND VESKA_DLL_TARGETS veska)
endif()
if(VESKA_WIC)
  list(APPEND VESKA_DLL_OUTPUTS ${PROJECT_BINARY_DIR}/VESKA32WIC.dll)
  list(APPEND VESKA_DLL_TARGETS veska32_wic)
endif()
ExternalProject_Add(veska32_dll
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${PROJECT_BINARY_DIR}/dll
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${VESKA_DLL_TOOLCHAIN} -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DVESKA_TESTS=OFF -DVESKA_TOOL=${VESKA_TOOL} -DVESKA_WIC=${VESKA_WIC} -DVESKA_INSTALL=OFF
             -DVESKA_OUTPUT_DIR=${PROJECT_BINARY_DIR} -DVESKA_REPRODUCIBLE=${VESKA_REPRODUCIBLE}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target ${VESKA_DLL_TARGETS}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${VESKA_DLL_OUTPUTS})
add_library(veska32 SHARED IMPORTED GLOBAL)
set_target_properties(veska32 PROPERTIES
  IMPORTED_LOCATION ${PROJECT_BINARY_DIR}/VESKA32.dll
  IMPORTED_IMPLIB ${PROJECT_BINARY_DIR}/libVESKA32.dll.a)
add_dependencies(veska32 veska32_dll)
add_custom_target(veska32_implib)
add_dependencies(veska32_implib veska32_dll)
add_library(veska32_host INTERFACE)
target_include_directories(veska32_host INTERFACE $<BUILD_INTERFACE:${VESKA_PUBLIC_INCLUDE}>)
target_link_libraries(veska32_host INTERFACE veska32)
if(VESKA_WIC)
  # The imaging decoder of the same build, for its tests and the install.
  add_library(veska32_wic MODULE IMPORTED GLOBAL)
  set_target_properties(veska32_wic PROPERTIES IMPORTED_LOCATION ${PROJECT_BINARY_DIR}/VESKA32WIC.dll)
  add_dependencies(veska32_wic veska32_dll)
endif()
if(VESKA_TOOL)
  add_executable(veska IMPORTED GLOBAL)
  set_target_properties(veska PROPERTIES IMPORTED_LOCATION ${PROJECT_BINARY_DIR}/veska.exe)
  add_dependencies(veska veska32_dll)
  set(VESKA_TOOL_BUILT_APART ON)
endif()
