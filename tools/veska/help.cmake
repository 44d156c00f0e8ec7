# The tool's --help texts and its manual page come from one source,
# tools/veska/help.txt: make-help turns it into a C++ table the tool
# compiles in and into ${PROJECT_BINARY_DIR}/veska.1 (target veska_man).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VESKA_HELP_SOURCE ${PROJECT_SOURCE_DIR}/tools/veska/help.txt)
set(VESKA_HELP_TOOL ${PROJECT_SOURCE_DIR}/tools/veska/make-help)
set(VESKA_HELP_DIR ${PROJECT_BINARY_DIR}/veska-help)
add_custom_command(
  OUTPUT ${VESKA_HELP_DIR}/help-texts.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VESKA_HELP_DIR}
  COMMAND ${Python3_EXECUTABLE} ${VESKA_HELP_TOOL} cpp ${VESKA_HELP_SOURCE} ${VESKA_HELP_DIR}/help-texts.h
  DEPENDS ${VESKA_HELP_SOURCE} ${VESKA_HELP_TOOL}
  COMMENT "Help texts of veska")
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/veska.1
  COMMAND ${Python3_EXECUTABLE} ${VESKA_HELP_TOOL} man ${VESKA_HELP_SOURCE} ${PROJECT_BINARY_DIR}/veska.1
          ${PROJECT_VERSION}
  DEPENDS ${VESKA_HELP_SOURCE} ${VESKA_HELP_TOOL}
  COMMENT "Manual page veska.1")
add_custom_target(veska_man ALL DEPENDS ${PROJECT_BINARY_DIR}/veska.1)
if(TARGET veska AND NOT VESKA_TOOL_BUILT_APART)
  target_sources(veska PRIVATE ${VESKA_HELP_DIR}/help-texts.h)
  target_include_directories(veska PRIVATE ${VESKA_HELP_DIR})
endif()
