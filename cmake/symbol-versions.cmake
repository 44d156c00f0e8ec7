# What libveska32.so exports, written into PROJECT_BINARY_DIR/veska32.map
# for the linker: exactly the exports of the module definition and the
# memory-block functions (hidden visibility alone lets through the unique
# symbols some C++ headers define: the std::ranges customization points of
# an unoptimized build).
#
# Each symbol carries the version node of the release that added it, so
# that a host built against a later release is refused by an older library
# at load time, by name, and packagers can tell releases apart (Debian's
# debian/libveska32-1.symbols lists them). VESKA_SYMBOL_NODES gives each node
# with the last ordinal it holds: 1.0 the memory blocks and ordinals 1 to 21
# (1.1 added no function), 1.2 ordinals 22 to 26. A release that adds
# exports adds a node; an export in no node stops the configure.
set(VESKA_SYMBOL_NODES 1.0:21 1.2:26)
file(STRINGS ${VESKA_FRAME_DIR}/VESKA32.def VESKA_DEF_LINES REGEX "@[0-9]+")
set(VESKA_NODE_1.0 GlobalAlloc GlobalLock GlobalUnlock GlobalFree GlobalSize)
foreach(line ${VESKA_DEF_LINES})
  string(REGEX MATCH "^[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)" _ "${line}")
  set(name ${CMAKE_MATCH_1})
  set(ordinal ${CMAKE_MATCH_2})
  unset(node)
  foreach(entry ${VESKA_SYMBOL_NODES})
    string(REGEX MATCH "^(.*):(.*)$" _ ${entry})
    if(NOT DEFINED node AND ordinal LESS_EQUAL CMAKE_MATCH_2)
      set(node ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT DEFINED node)
    message(FATAL_ERROR "VESKA32.def: ${name} @${ordinal} is in no version node; "
      "add the node of release ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR} to VESKA_SYMBOL_NODES")
  endif()
  list(APPEND VESKA_NODE_${node} ${name})
endforeach()
set(VESKA_MAP "/* Made by CMake from VESKA32.def: what libveska32.so exports, by the release that added it. */\n")
set(previous)
foreach(entry ${VESKA_SYMBOL_NODES})
  string(REGEX REPLACE ":.*" "" node ${entry})
  list(JOIN VESKA_NODE_${node} ";\n    " names)
  string(APPEND VESKA_MAP "VESKA32_${node} {\n  global:\n    ${names};\n")
  if(NOT previous)
    string(APPEND VESKA_MAP "  local:\n    *;\n};\n")
  else()
    string(APPEND VESKA_MAP "} VESKA32_${previous};\n")
  endif()
  set(previous ${node})
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/veska32.map "${VESKA_MAP}")
