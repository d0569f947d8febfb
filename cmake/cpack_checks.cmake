# Read by cpack before each package it makes.

# The changelog is kept in Debian's format, so its latest entry must name
# the version being packed.
file(READ "${CPACK_RASTELTOBMP_CHANGELOG}" changelog LIMIT 200)
string(REGEX MATCH "^[^\n]*" changelog_head "${changelog}")
string(REPLACE "." "\\." version_pattern "${CPACK_PACKAGE_VERSION}")
if(NOT changelog_head MATCHES "^${CPACK_PACKAGE_NAME} \\(${version_pattern}\\) ")
  message(FATAL_ERROR "The first line of ${CPACK_RASTELTOBMP_CHANGELOG} must be the entry of "
                      "version ${CPACK_PACKAGE_VERSION}; it is: ${changelog_head}")
endif()

# Without dpkg-shlibdeps, cpack only notes its absence and writes a .deb with
# an empty Depends line, which installs on systems where the program cannot
# run.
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
