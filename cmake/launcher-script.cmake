# The launcher's source is one file per section (launcher/src/NN-name.ps1, in
# the order of the launcher's parts); the build joins them into the one script
# that ships, at a fixed place outside the build folders so that tools and
# tests read the same file whichever preset built it.
file(GLOB HOLLOWMERE_SCRIPT_PARTS CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/launcher/src/*.ps1")
list(SORT HOLLOWMERE_SCRIPT_PARTS)
set(HOLLOWMERE_SCRIPT "${PROJECT_SOURCE_DIR}/build/launcher/HollowmereLauncher.ps1")
string(REPLACE ";" "$<SEMICOLON>" script_parts "${HOLLOWMERE_SCRIPT_PARTS}")
add_custom_command(
  OUTPUT "${HOLLOWMERE_SCRIPT}"
  COMMAND "${CMAKE_COMMAND}" "-DOUT=${HOLLOWMERE_SCRIPT}" "-DPARTS=${script_parts}"
          -P "${PROJECT_SOURCE_DIR}/cmake/join.cmake"
  DEPENDS ${HOLLOWMERE_SCRIPT_PARTS} "${PROJECT_SOURCE_DIR}/cmake/join.cmake"
  COMMENT "Joining the launcher script"
  VERBATIM)
add_custom_target(launcher_script ALL DEPENDS "${HOLLOWMERE_SCRIPT}")
