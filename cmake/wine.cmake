# Cross-built for Windows, the tests run under wine through a wrapper that
# gives them this build's own prefix and quiet logs, under CTest or not. It
# starts the prefix's server and services where none run, away from the
# caller's output, and keeps them for 10 s after the last program: else each
# program starts them again, about 2 s, and stops them as it ends. The build
# makes the prefix, since wine's first start in a new one takes longer than
# a test's discovery may.
set(wine_prefix ${CMAKE_BINARY_DIR}/wine)
find_program(RASTELTOBMP_WINESERVER wineserver REQUIRED)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/wine.sh @ONLY CONTENT [=[#!/bin/sh
WINEPREFIX=${WINEPREFIX:-'@wine_prefix@'} WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX WINEDEBUG
if '@RASTELTOBMP_WINESERVER@' -p10 </dev/null >/dev/null 2>&1; then  # fails where one runs
  '@CMAKE_CROSSCOMPILING_EMULATOR@' wineboot </dev/null >/dev/null 2>&1
fi
exec '@CMAKE_CROSSCOMPILING_EMULATOR@' "$@"
]=])
file(CHMOD ${CMAKE_BINARY_DIR}/wine.sh PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine.sh)
add_custom_command(OUTPUT ${wine_prefix}/system.reg
                   COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
                   COMMENT "Making the wine prefix for the tests")
add_custom_target(wine_prefix ALL DEPENDS ${wine_prefix}/system.reg)
