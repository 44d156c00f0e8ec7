# Windows: VESKA32.dll as a build of its own. The shipped DLL needs other
# compilers than the test programs (see the toolchain file VESKA_DLL_TOOLCHAIN
# names), so it is this project once more, configured with that toolchain in
# dll/ and built for the DLL and its import libraries alone, which land in
# this build's folder beside the programs that load them. Here the DLL is an
# imported target under the usual name, so hosts link it as before.
include(ExternalProject)
set(VESKA_DLL_OUTPUTS ${PROJECT_BINARY_DIR}/VESKA32.dll ${PROJECT_BINARY_DIR}/libVESKA32.dll.a
  ${PROJECT_BINARY_DIR}/VESKA32.lib)
ExternalProject_Add(veska32_dll
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${PROJECT_BINARY_DIR}/dll
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${VESKA_DLL_TOOLCHAIN} -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DVESKA_TESTS=OFF -DVESKA_TOOL=OFF -DVESKA_INSTALL=OFF
             -DVESKA_OUTPUT_DIR=${PROJECT_BINARY_DIR}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target veska32 veska32_implib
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
