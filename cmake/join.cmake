# cmake -DOUT=HollowmereLauncher.ps1 -DPARTS=a.ps1;b.ps1;... -P join.cmake
#
# Joins the launcher's section files, in the order given, into the one script
# that ships. The parts are plain UTF-8 with LF line ends like every other
# script here; the joined file gets the byte-order mark and CRLF line ends that
# Windows PowerShell 5.1 needs to read it as UTF-8.
foreach(var IN ITEMS OUT PARTS)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "join.cmake: ${var} is not set")
  endif()
endforeach()

string(ASCII 239 187 191 bom)
set(text "${bom}")
foreach(part IN LISTS PARTS)
  if(NOT EXISTS "${part}" OR IS_DIRECTORY "${part}")
    message(FATAL_ERROR "join.cmake: PARTS names no file: '${part}'")
  endif()
  file(READ "${part}" body)
  # A part carries no BOM and no CR of its own: either would land mid-file.
  string(FIND "${body}" "\r" cr)
  if(NOT cr EQUAL -1)
    message(FATAL_ERROR "join.cmake: ${part} has CR line ends; the parts are kept with LF")
  endif()
  string(FIND "${body}" "${bom}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "join.cmake: ${part} holds a byte-order mark; the join writes the only one")
  endif()
  if(NOT body MATCHES "\n$")
    message(FATAL_ERROR "join.cmake: ${part} does not end with a line end")
  endif()
  string(APPEND text "${body}")
endforeach()
string(REPLACE "\n" "\r\n" text "${text}")
# Written beside and renamed, so a reader never sees half a script.
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
