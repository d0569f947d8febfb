# Read by cpack before each package it makes. Without dpkg-shlibdeps, cpack
# only notes its absence and writes a .deb with an empty Depends line, which
# installs on systems where the program cannot run.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  if(POLICY CMP0109)
    cmake_policy(SET CMP0109 NEW)  # a file that cannot be run is not found
  endif()
  find_program(dpkg_shlibdeps dpkg-shlibdeps NO_DEFAULT_PATH PATHS ENV PATH)
  if(NOT dpkg_shlibdeps)
    message(FATAL_ERROR "dpkg-shlibdeps was not found on PATH (Debian's package dpkg-dev): "
                        "it is needed for the .deb's Depends line.")
  endif()
endif()
