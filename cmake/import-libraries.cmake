# Makes the two import libraries of VESKA32.dll in the folder OUT:
#
#   cmake -DDLLTOOL=... -DLLVM_DLLTOOL=... -DMACHINE=i386|i386:x86-64 -DDEF=... -DOUT=... \
#         -P import-libraries.cmake
#
#   libVESKA32.dll.a  GNU dlltool (MinGW's long format). dlltool names its
#                     members and their symbols after the output path it is
#                     given, so it runs inside OUT with the bare file name.
#   VESKA32.lib       llvm-dlltool: the short import format lib.exe makes.
#
# On i386 the definition lists the stdcall-decorated names and -k binds each
# to the undecorated export. Neither output holds a path or a time: the same
# definition gives the same bytes in any folder.
foreach(var DLLTOOL LLVM_DLLTOOL MACHINE DEF OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "import-libraries.cmake: ${var} is not set")
  endif()
endforeach()
set(kill_at)
if(MACHINE STREQUAL "i386")
  set(kill_at -k)
endif()
file(MAKE_DIRECTORY ${OUT})
# llvm-dlltool reads no DESCRIPTION statement; the module's description
# belongs to the DLL, not to its import libraries.
file(READ ${DEF} text)
string(REGEX REPLACE "(^|\n)[ \t]*DESCRIPTION[^\n]*" "\\1" text "${text}")
set(DEF ${OUT}/VESKA32.implib.def)
file(WRITE ${DEF} "${text}")
execute_process(
  COMMAND ${DLLTOOL} ${kill_at} -d ${DEF} --dllname VESKA32.dll -l libVESKA32.dll.a
  WORKING_DIRECTORY ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dlltool failed (${rc})")
endif()
execute_process(
  COMMAND ${LLVM_DLLTOOL} -m ${MACHINE} ${kill_at} -d ${DEF} -D VESKA32.dll -l VESKA32.lib
  WORKING_DIRECTORY ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llvm-dlltool failed (${rc})")
endif()
file(REMOVE ${DEF})
