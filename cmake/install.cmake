# What `cmake --install` lays out, for hosts that build against VESKA32, in
# the folders of GNUInstallDirs (CMAKE_INSTALL_LIBDIR=lib/x86_64-linux-gnu
# and the like are honoured):
#
#   native:          LIBDIR/libveska32.so.1.1.0 with its links (or
#                    libveska32.a when BUILD_SHARED_LIBS=OFF), BINDIR/veska,
#                    INCLUDEDIR/veska32.h, LIBDIR/cmake/veska32/,
#                    LIBDIR/pkgconfig/veska32.pc, the man page, the bash
#                    completion, DOCDIR (README.md, LICENSE), and with the
#                    shared library the Python package in
#                    lib/python3/dist-packages (VESKA_INSTALL_PYTHONDIR)
#   win32 and win64: BINDIR/VESKA32.dll, BINDIR/veska.exe, the imaging
#                    decoder BINDIR/VESKA32WIC.dll (VESKA_WIC), the import
#                    libraries, the module definitions and the .pc file in
#                    LIBDIR, INCLUDEDIR/veska32.h, LIBDIR/cmake/veska32/,
#                    DOCDIR (README.md, LICENSE)
#
# A tree installed under any prefix may be moved: the CMake package, the .pc
# file, the tool's run path and the Python package's link find the rest from
# where they lie. Installed where the system's own libraries are (/usr), the
# tool has no run path and the .pc file names the prefix itself, as a
# distribution's packages do.
#
# Only the product goes in: none of the tests, fixtures, static core builds
# or the test framework has an install rule.
#
# Each rule belongs to one component, so that a packager or an including
# project installs what it wants (cmake --install BUILD --component NAME):
#
#   library        libveska32.so.N (VESKA32.dll)
#   development    the header, libveska32.so or libveska32.a, the import
#                  libraries and module definitions, the CMake package, .pc
#   tool           veska, its manual page and bash, zsh and fish completions
#   python         the Python package and its metadata
#   documentation  README.md, LICENSE
#   desktop        the MIME types, the thumbnailer entry, the gdk-pixbuf
#                  loader and the Qt plugin (desktop/CMakeLists.txt)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VESKA_INSTALL_CMAKE ${CMAKE_INSTALL_LIBDIR}/cmake/veska32)
set(VESKA_INSTALL_PYTHONDIR lib/python3/dist-packages CACHE STRING
  "Where the Python package goes, under the prefix (Debian's python3 looks in lib/python3/dist-packages)")
set(VESKA_PACKAGE_DIR ${PROJECT_BINARY_DIR}/package)

# The path from the installed folder FROM (relative to the prefix) to the
# installed folder TO, for links and run paths inside a tree.
function(veska_relative out from to)
  file(RELATIVE_PATH rel /veska-prefix/${from} /veska-prefix/${to})
  string(REGEX REPLACE "/$" "" rel "${rel}")
  if(rel STREQUAL "")
    set(rel .)
  endif()
  set(${out} ${rel} PARENT_SCOPE)
endfunction()
foreach(dir BINDIR LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    message(FATAL_ERROR "veska32: CMAKE_INSTALL_${dir} must be relative to the prefix "
      "(it is ${CMAKE_INSTALL_${dir}})")
  endif()
endforeach()

# At install time: is LIBDIR, under the prefix installed into, one of the
# folders the system links and loads from by itself?
set(VESKA_SYSTEM_LIBDIRS ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES})
list(REMOVE_DUPLICATES VESKA_SYSTEM_LIBDIRS)
set(VESKA_SYSTEM_CHECK "
  set(veska_system_libdir FALSE)
  get_filename_component(veska_libdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\" ABSOLUTE)
  list(FIND veska_system_libdirs \"\${veska_libdir}\" veska_found)
  if(NOT \"${WIN32}\" AND veska_found GREATER -1)
    set(veska_system_libdir TRUE)
  endif()")

# install(KIND FILE ...) of a file made apart (no target of this build),
# into DESTINATION for COMPONENT, stripped when the install strips (--strip
# reaches only targets); NAME is its name there.
function(veska_install_stripped kind file name destination component)
  install(${kind} ${file} DESTINATION ${destination} COMPONENT ${component})
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      set(veska_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${veska_file}\" RESULT_VARIABLE veska_result)
      if(NOT veska_result EQUAL 0)
        message(FATAL_ERROR \"Cannot strip \${veska_file}: ${CMAKE_STRIP} gave \${veska_result}\")
      endif()
    endif()" COMPONENT ${component})
endfunction()

# The run path of NAME, installed into DIR for COMPONENT, removed when the
# library's folder is one the system loads from by itself.
function(veska_install_system_runpath dir name component)
  set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/${name}")
  install(CODE "
    set(veska_system_libdirs \"${VESKA_SYSTEM_LIBDIRS}\")
    ${VESKA_SYSTEM_CHECK}
    if(veska_system_libdir)
      message(STATUS \"Run path removed: ${file}\")
      file(RPATH_REMOVE FILE \"${file}\")
    endif()" COMPONENT ${component})
endfunction()

install(FILES ${VESKA_PUBLIC_INCLUDE}/veska32.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT documentation)

# ---- The pkg-config file ------------------------------------------------------
# Made at install time: relocatable (its prefix found from where it lies)
# except in a system folder, where it names the prefix as it is.
veska_relative(VESKA_PC_UP ${CMAKE_INSTALL_LIBDIR}/pkgconfig .)
if(WIN32)
  set(VESKA_PC_LIBS "-L\${libdir} -lVESKA32")
  set(VESKA_PC_LIBS_PRIVATE "")
else()
  set(VESKA_PC_LIBS "-L\${libdir} -lveska32")
  # What a static link of libveska32.a needs besides (pkg-config --static).
  set(VESKA_PC_LIBS_PRIVATE "Libs.private: -lstdc++ -lm")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/veska32.pc.in ${VESKA_PACKAGE_DIR}/veska32.pc.template @ONLY)
install(CODE "
  set(veska_system_libdirs \"${VESKA_SYSTEM_LIBDIRS}\")
  ${VESKA_SYSTEM_CHECK}
  file(READ \"${VESKA_PACKAGE_DIR}/veska32.pc.template\" veska_pc)
  if(veska_system_libdir)
    string(REPLACE \"%PREFIX%\" \"\${CMAKE_INSTALL_PREFIX}\" veska_pc \"\${veska_pc}\")
  else()
    string(REPLACE \"%PREFIX%\" \"\\\${pcfiledir}/${VESKA_PC_UP}\" veska_pc \"\${veska_pc}\")
  endif()
  file(WRITE \"${VESKA_PACKAGE_DIR}/veska32.pc\" \"\${veska_pc}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
       FILES \"${VESKA_PACKAGE_DIR}/veska32.pc\")" COMPONENT development)

if(WIN32)
  # CMake's own import library of the DLL is unusable (undecorated names),
  # so the package configuration describes the DLL and the import libraries
  # itself instead of exporting the build target.
  get_target_property(VESKA_DLL_IMPORTED veska32 IMPORTED)
  if(VESKA_DLL_IMPORTED)
    # The DLL is made by a build of its own and known here as a file:
    # installed as one, and stripped here when the install strips.
    veska_install_stripped(FILES $<TARGET_FILE:veska32> $<TARGET_FILE_NAME:veska32>
                           ${CMAKE_INSTALL_BINDIR} library)
  else()
    install(TARGETS veska32 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT unused EXCLUDE_FROM_ALL)
  endif()
  # The imaging decoder beside the DLL it loads (regsvr32 registers it
  # where it lies).
  if(TARGET veska32_wic)
    veska_install_stripped(FILES $<TARGET_FILE:veska32_wic> $<TARGET_FILE_NAME:veska32_wic>
                           ${CMAKE_INSTALL_BINDIR} library)
  endif()
  if(NOT VESKA_OUTPUT_DIR)
    set(VESKA_OUTPUT_DIR ${PROJECT_BINARY_DIR})
  endif()
  # The import libraries, and the module definitions they were made from,
  # for hosts that make their own (lib /def:, dlltool -d).
  install(FILES ${VESKA_OUTPUT_DIR}/libVESKA32.dll.a ${VESKA_OUTPUT_DIR}/VESKA32.lib
                ${VESKA_FRAME_DIR}/VESKA32.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    install(FILES ${VESKA_FRAME_DIR}/VESKA32.imports.def DESTINATION ${CMAKE_INSTALL_LIBDIR}
            COMPONENT development)
  endif()
  veska_relative(VESKA_CMAKE_UP ${VESKA_INSTALL_CMAKE} .)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/package/veska32Targets-windows.cmake.in
                 ${VESKA_PACKAGE_DIR}/veska32Targets.cmake @ONLY)
  install(FILES ${VESKA_PACKAGE_DIR}/veska32Targets.cmake DESTINATION ${VESKA_INSTALL_CMAKE}
          COMPONENT development)
else()
  target_include_directories(veska32 INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS veska32 EXPORT veska32Targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
            NAMELINK_COMPONENT development
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  install(EXPORT veska32Targets NAMESPACE veska32:: DESTINATION ${VESKA_INSTALL_CMAKE}
          COMPONENT development)

  if(VESKA_LIBRARY_TYPE STREQUAL "SHARED")
    # The Python package (ctypes needs the shared library), with a link to
    # the installed library beside it, where the package looks first, its
    # version, and the metadata importlib.metadata reads.
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/veska DESTINATION ${VESKA_INSTALL_PYTHONDIR}
            COMPONENT python PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/package/_version.py.in ${VESKA_PACKAGE_DIR}/python/_version.py @ONLY)
    install(FILES ${VESKA_PACKAGE_DIR}/python/_version.py DESTINATION ${VESKA_INSTALL_PYTHONDIR}/veska
            COMPONENT python)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/package/METADATA.in ${VESKA_PACKAGE_DIR}/python/METADATA @ONLY)
    install(FILES ${VESKA_PACKAGE_DIR}/python/METADATA
            DESTINATION ${VESKA_INSTALL_PYTHONDIR}/veska32-${PROJECT_VERSION}.dist-info COMPONENT python)
    veska_relative(VESKA_PYTHON_TO_LIB ${VESKA_INSTALL_PYTHONDIR}/veska ${CMAKE_INSTALL_LIBDIR})
    install(CODE "
      set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VESKA_INSTALL_PYTHONDIR}/veska\")
      message(STATUS \"Installing: \${dir}/libveska32.so\")
      file(CREATE_LINK ${VESKA_PYTHON_TO_LIB}/libveska32.so.${PROJECT_VERSION_MAJOR} \${dir}/libveska32.so SYMBOLIC)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \${dir}/libveska32.so)" COMPONENT python)
  endif()

  # The tool's manual and completion, when the tool's build provides them.
  if(TARGET veska_man)
    install(FILES ${PROJECT_BINARY_DIR}/veska.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  endif()
  if(TARGET veska AND EXISTS ${PROJECT_SOURCE_DIR}/tools/veska/veska.bash-completion)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/veska/veska.bash-completion
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME veska COMPONENT tool)
    # zsh looks in vendor-completions under /usr (Debian's zsh) and in
    # site-functions under any other prefix; fish in vendor_completions.d.
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(VESKA_ZSH_DIR_DEFAULT ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
    else()
      set(VESKA_ZSH_DIR_DEFAULT ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
    endif()
    set(VESKA_INSTALL_ZSH_COMPLETIONS ${VESKA_ZSH_DIR_DEFAULT} CACHE STRING "Where the zsh completion goes")
    install(FILES ${PROJECT_SOURCE_DIR}/tools/veska/veska.zsh-completion
            DESTINATION ${VESKA_INSTALL_ZSH_COMPLETIONS} RENAME _veska COMPONENT tool)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/veska/veska.fish
            DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT tool)
  endif()
endif()

if(TARGET veska)
  if(NOT WIN32 AND VESKA_LIBRARY_TYPE STREQUAL "SHARED")
    # The tool finds the library from where it lies, in a tree under any
    # prefix; in a system folder the loader finds it without a run path.
    veska_relative(VESKA_BIN_TO_LIB ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR})
    set_target_properties(veska PROPERTIES INSTALL_RPATH "$ORIGIN/${VESKA_BIN_TO_LIB}")
  endif()
  if(VESKA_TOOL_BUILT_APART)
    # veska.exe of the DLL's own build (separate-dll.cmake), a file here:
    # stripped here when the install strips (--strip reaches only targets).
    veska_install_stripped(PROGRAMS ${PROJECT_BINARY_DIR}/veska.exe veska.exe ${CMAKE_INSTALL_BINDIR} tool)
  else()
    install(TARGETS veska RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  endif()
  if(NOT WIN32 AND VESKA_LIBRARY_TYPE STREQUAL "SHARED")
    veska_install_system_runpath(${CMAKE_INSTALL_BINDIR} $<TARGET_FILE_NAME:veska> tool)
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
        DESTINATION ${VESKA_INSTALL_CMAKE} COMPONENT development)
