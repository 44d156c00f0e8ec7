# The import libraries of VESKA32.dll are reproducible and VESKA32.lib is in
# the short import format:
#
#   cmake -DLIBRARIES=BUILD -DSCRATCH=DIR -DAR=ar -DSOURCE=SRC -DDEF=VESKA32.def -P check-import-libraries.cmake
#
# The recipe the build used (BUILD/import-libraries.txt) is run again into
# two folders of different names and depths; all three copies of each
# library must be the same bytes, and none may name a folder (the build's,
# the sources', the scratch ones) in its member names or anywhere in its
# text. Every member of VESKA32.lib but the import descriptors must begin
# with the short-format signature (00 00 FF FF), one per export of DEF.
set(failures 0)
macro(fail text)
  message("FAILED: ${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

file(READ ${LIBRARIES}/import-libraries.txt recipe)
string(STRIP "${recipe}" recipe)
file(REMOVE_RECURSE ${SCRATCH})
set(first ${SCRATCH}/a)
set(second ${SCRATCH}/a-folder-with-a-much-longer-name/b)
foreach(out ${first} ${second})
  execute_process(COMMAND ${recipe} -DOUT=${out} -P ${SOURCE}/cmake/import-libraries.cmake RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("the recipe fails in ${out}")
  endif()
endforeach()

foreach(library libVESKA32.dll.a VESKA32.lib)
  file(SHA256 ${LIBRARIES}/${library} built)
  foreach(out ${first} ${second})
    file(SHA256 ${out}/${library} again)
    if(NOT built STREQUAL again)
      fail("${library} made in ${out} differs from the build's")
    endif()
  endforeach()
  execute_process(COMMAND ${AR} t ${LIBRARIES}/${library} OUTPUT_VARIABLE members RESULT_VARIABLE rc)
  string(REGEX REPLACE "\n$" "" members "${members}")
  string(REPLACE "\n" ";" members "${members}")
  list(LENGTH members count)
  if(NOT rc EQUAL 0 OR count EQUAL 0)
    fail("${AR} cannot list ${library}")
  endif()
  foreach(member ${members})
    if(member MATCHES "/.")
      fail("${library}: the member name ${member} holds a path")
    endif()
  endforeach()
  file(STRINGS ${LIBRARIES}/${library} texts)
  foreach(folder ${LIBRARIES} ${SOURCE} ${SCRATCH} /tmp /home /root)
    foreach(text ${texts})
      string(FIND "${text}" "${folder}" at)
      if(at GREATER -1)
        fail("${library} names the folder ${folder}: ${text}")
        break()
      endif()
    endforeach()
  endforeach()
  message(STATUS "${library}: ${count} members, the same bytes in three folders")
endforeach()

# The short format: after each member header (ending in "`\n") of an
# import, the signature 00 00 FF FF.
file(READ ${LIBRARIES}/VESKA32.lib lib HEX)
string(REGEX MATCHALL "600a0000ffff" short_members "${lib}")
list(LENGTH short_members short_count)
file(STRINGS ${DEF} exports REGEX "@[0-9]+")
list(LENGTH exports export_count)
if(NOT short_count EQUAL export_count)
  fail("VESKA32.lib holds ${short_count} short-format imports, the DLL has ${export_count} exports")
else()
  message(STATUS "VESKA32.lib: ${short_count} imports in the short format")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} failures")
endif()
