# VESKA32.dll built here (the target veska32 of the including file): its
# version resource, its exports and the two import libraries hosts link.
#
#   libVESKA32.dll.a  GNU dlltool's archive, for MinGW hosts
#   VESKA32.lib       the short import format of lib.exe (llvm-dlltool), for
#                     MSVC-style linkers: they take it under their default
#                     /SAFESEH on x86, which refuses the GNU long format
#
# Both are made by cmake/import-libraries.cmake, which the tests run again in
# other folders to show that neither holds a build path or a time.

# The version resource carries the one version of project().
configure_file(${VESKA_FRAME_DIR}/version.rc.in ${PROJECT_BINARY_DIR}/version.rc @ONLY)
target_sources(veska32 PRIVATE ${VESKA_FRAME_DIR}/VESKA32.def ${PROJECT_BINARY_DIR}/version.rc)
set_target_properties(veska32 PROPERTIES OUTPUT_NAME VESKA32 PREFIX ""
  # CMake's own import library would carry undecorated symbols, which a
  # host compiled against the stdcall prototypes cannot link; it is kept
  # under another name and the real ones are made below.
  IMPORT_PREFIX "" IMPORT_SUFFIX ".unused.a")
# The module definition names the exports undecorated; stdcall fix-up binds
# each to its decorated symbol. Only system DLLs may be needed at run time.
target_link_options(veska32 PRIVATE -static -static-libgcc -static-libstdc++
  -Wl,--enable-stdcall-fixup)
# The security descriptor a replaced file keeps (GetFileSecurityW).
target_link_libraries(veska32 PRIVATE advapi32)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # i686 hosts refer to the stdcall-decorated names (IsVOKImage@8): the
  # import libraries list those, and -k binds each to the undecorated export.
  set(VESKA_IMPORTS_DEF ${VESKA_FRAME_DIR}/VESKA32.imports.def)
  set(VESKA_IMPLIB_MACHINE i386)
else()
  # x64 has one calling convention and no decorations: the module
  # definition itself describes what hosts refer to.
  set(VESKA_IMPORTS_DEF ${VESKA_FRAME_DIR}/VESKA32.def)
  set(VESKA_IMPLIB_MACHINE i386:x86-64)
endif()
find_program(VESKA_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(NOT VESKA_LLVM_DLLTOOL)
  message(FATAL_ERROR "llvm-dlltool (Debian's llvm) is needed for VESKA32.lib")
endif()
if(NOT VESKA_OUTPUT_DIR)
  set(VESKA_OUTPUT_DIR ${PROJECT_BINARY_DIR})
endif()
set(VESKA_IMPLIB_COMMAND ${CMAKE_COMMAND} -DDLLTOOL=${CMAKE_DLLTOOL} -DLLVM_DLLTOOL=${VESKA_LLVM_DLLTOOL}
  -DMACHINE=${VESKA_IMPLIB_MACHINE} -DDEF=${VESKA_IMPORTS_DEF})
add_custom_command(
  OUTPUT ${VESKA_OUTPUT_DIR}/libVESKA32.dll.a ${VESKA_OUTPUT_DIR}/VESKA32.lib
  COMMAND ${VESKA_IMPLIB_COMMAND} -DOUT=${VESKA_OUTPUT_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/import-libraries.cmake
  DEPENDS ${VESKA_IMPORTS_DEF} ${PROJECT_SOURCE_DIR}/cmake/import-libraries.cmake
  COMMENT "Import libraries for MinGW and MSVC hosts")
add_custom_target(veska32_implib ALL
  DEPENDS ${VESKA_OUTPUT_DIR}/libVESKA32.dll.a ${VESKA_OUTPUT_DIR}/VESKA32.lib)
add_dependencies(veska32_implib veska32)
# The recipe, for the reproducibility test (a build of its own writes it into
# the folder of the build that made it, beside the libraries).
file(WRITE ${VESKA_OUTPUT_DIR}/import-libraries.txt "${VESKA_IMPLIB_COMMAND}\n")

# Hosts (the tests, the tool) link the DLL the way any host would.
add_library(veska32_host INTERFACE)
target_include_directories(veska32_host INTERFACE $<BUILD_INTERFACE:${VESKA_PUBLIC_INCLUDE}>)
target_link_libraries(veska32_host INTERFACE ${VESKA_OUTPUT_DIR}/libVESKA32.dll.a)
add_dependencies(veska32_host veska32_implib)
