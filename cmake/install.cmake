# What `cmake --install` lays out, for hosts that build against VESKA32:
#
#   native:          lib/libveska32.so (SONAME libveska32.so.<major>), bin/veska,
#                    include/veska32.h, lib/cmake/veska32/, lib/pkgconfig/veska32.pc,
#                    the man page, the bash completion, the Python package,
#                    share/doc/veska32/ (README.md, LICENSE)
#   win32 and win64: bin/VESKA32.dll, bin/veska.exe, lib/libVESKA32.dll.a,
#                    lib/VESKA32.lib, include/veska32.h, lib/cmake/veska32/,
#                    README.md, LICENSE
#
# Only the product goes in: none of the tests, fixtures, static core builds
# or the test framework has an install rule.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Fixed folder names, so that an installed tree looks the same on every
# distribution and the archives of scripts/release can be unpacked anywhere.
set(VESKA_INSTALL_BIN bin)
set(VESKA_INSTALL_LIB lib)
set(VESKA_INSTALL_INCLUDE include)
set(VESKA_INSTALL_CMAKE lib/cmake/veska32)
set(VESKA_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)

install(FILES ${VESKA_PUBLIC_INCLUDE}/veska32.h DESTINATION ${VESKA_INSTALL_INCLUDE})
# README and licence: at the top of a Windows tree (as a zip carries them),
# under share/doc elsewhere.
if(WIN32)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION .)
else()
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION share/doc/veska32)
endif()

if(WIN32)
  # CMake's own import library of the DLL is unusable (undecorated names),
  # so the package configuration describes the DLL and the dlltool import
  # libraries itself instead of exporting the build target.
  get_target_property(VESKA_DLL_IMPORTED veska32 IMPORTED)
  if(VESKA_DLL_IMPORTED)
    # The DLL is made by a build of its own and known here as a file:
    # installed as one, and stripped here when the install strips.
    install(FILES $<TARGET_FILE:veska32> DESTINATION ${VESKA_INSTALL_BIN})
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\"
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VESKA_INSTALL_BIN}/$<TARGET_FILE_NAME:veska32>\")
      endif()")
  else()
    install(TARGETS veska32 RUNTIME DESTINATION ${VESKA_INSTALL_BIN}
            ARCHIVE DESTINATION ${VESKA_INSTALL_LIB} COMPONENT unused EXCLUDE_FROM_ALL)
  endif()
  if(NOT VESKA_OUTPUT_DIR)
    set(VESKA_OUTPUT_DIR ${CMAKE_BINARY_DIR})
  endif()
  install(FILES ${VESKA_OUTPUT_DIR}/libVESKA32.dll.a ${VESKA_OUTPUT_DIR}/VESKA32.lib
          DESTINATION ${VESKA_INSTALL_LIB})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/package/veska32Targets-windows.cmake.in
                 ${VESKA_PACKAGE_DIR}/veska32Targets.cmake @ONLY)
  install(FILES ${VESKA_PACKAGE_DIR}/veska32Targets.cmake DESTINATION ${VESKA_INSTALL_CMAKE})
else()
  set_target_properties(veska32 PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(veska32 INTERFACE $<INSTALL_INTERFACE:${VESKA_INSTALL_INCLUDE}>)
  install(TARGETS veska32 EXPORT veska32Targets
          LIBRARY DESTINATION ${VESKA_INSTALL_LIB})
  install(EXPORT veska32Targets NAMESPACE veska32:: DESTINATION ${VESKA_INSTALL_CMAKE})

  # The .pc file finds its prefix from where it lies, so the tree may move.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/package/veska32.pc.in
                 ${VESKA_PACKAGE_DIR}/veska32.pc @ONLY)
  install(FILES ${VESKA_PACKAGE_DIR}/veska32.pc DESTINATION ${VESKA_INSTALL_LIB}/pkgconfig)

  # The Python package, with a link to the installed library beside it
  # (lib/python3/dist-packages/veska/ -> lib/), where the package looks first.
  set(VESKA_PYTHON_DIR ${VESKA_INSTALL_LIB}/python3/dist-packages)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/veska DESTINATION ${VESKA_PYTHON_DIR}
          PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VESKA_PYTHON_DIR}/veska\")
    message(STATUS \"Installing: \${dir}/libveska32.so\")
    file(CREATE_LINK ../../../libveska32.so.${PROJECT_VERSION_MAJOR} \${dir}/libveska32.so SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \${dir}/libveska32.so)")

  # The tool's manual and completion, when the tool's build provides them.
  if(TARGET veska_man)
    install(FILES ${CMAKE_BINARY_DIR}/veska.1 DESTINATION share/man/man1)
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/tools/veska/veska.bash-completion)
    install(FILES ${CMAKE_SOURCE_DIR}/tools/veska/veska.bash-completion
            DESTINATION share/bash-completion/completions RENAME veska)
  endif()
endif()

if(TARGET veska)
  if(NOT WIN32)
    set_target_properties(veska PROPERTIES INSTALL_RPATH "$ORIGIN/../${VESKA_INSTALL_LIB}")
  endif()
  if(VESKA_TOOL_BUILT_APART)
    install(PROGRAMS ${CMAKE_BINARY_DIR}/veska.exe DESTINATION ${VESKA_INSTALL_BIN})
  else()
    install(TARGETS veska RUNTIME DESTINATION ${VESKA_INSTALL_BIN})
  endif()
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package/veska32Config.cmake.in
  ${VESKA_PACKAGE_DIR}/veska32Config.cmake INSTALL_DESTINATION ${VESKA_INSTALL_CMAKE})
# Same major version, and (by the default check) the same pointer size: a
# 64-bit host never picks the 32-bit DLL's package. On top of that the same
# system: a Linux host never picks a Windows tree of the same pointer size.
write_basic_package_version_file(${VESKA_PACKAGE_DIR}/veska32ConfigVersion-basic.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
file(READ ${VESKA_PACKAGE_DIR}/veska32ConfigVersion-basic.cmake VESKA_VERSION_CHECK)
string(APPEND VESKA_VERSION_CHECK "
# The package serves hosts built for ${CMAKE_SYSTEM_NAME} only.
if(NOT CMAKE_SYSTEM_NAME STREQUAL \"${CMAKE_SYSTEM_NAME}\")
  set(PACKAGE_VERSION \"\${PACKAGE_VERSION} (${CMAKE_SYSTEM_NAME})\")
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
endif()
")
file(WRITE ${VESKA_PACKAGE_DIR}/veska32ConfigVersion.cmake "${VESKA_VERSION_CHECK}")
install(FILES ${VESKA_PACKAGE_DIR}/veska32Config.cmake ${VESKA_PACKAGE_DIR}/veska32ConfigVersion.cmake
        DESTINATION ${VESKA_INSTALL_CMAKE})
