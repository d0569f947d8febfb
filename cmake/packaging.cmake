# What goes into the doc and man directories, laid out as Debian's policy
# asks (a plain `cmake --install` gets the same), and the cpack settings: a
# Debian package and a tarball of what `cmake --install` installs.
set(maintainer "rasteltobmp maintainers <maintainers@rasteltobmp.invalid>")

# Compressed without a name or time stamp (-n), so that the package is the
# same whenever it is built.
find_program(GZIP gzip REQUIRED)
function(add_gzipped source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${GZIP} -9n < ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
endfunction()
add_gzipped(${PROJECT_SOURCE_DIR}/docs/rasteltobmp.1 ${PROJECT_BINARY_DIR}/rasteltobmp.1.gz)
add_gzipped(${PROJECT_SOURCE_DIR}/CHANGELOG ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_target(docs ALL DEPENDS ${PROJECT_BINARY_DIR}/rasteltobmp.1.gz
                                   ${PROJECT_BINARY_DIR}/changelog.gz)

# A machine-readable copyright file made from LICENSE.
file(READ LICENSE license_text)
string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" license_terms "${license_text}")
string(REGEX REPLACE "\n+$" "" license_terms "${license_terms}")
string(REGEX REPLACE "\n\n" "\n.\n" license_terms "${license_terms}")
string(REGEX REPLACE "\n" "\n " license_terms "${license_terms}")
file(CONFIGURE OUTPUT copyright @ONLY CONTENT
[=[Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: @PROJECT_NAME@
Upstream-Contact: @maintainer@

Files: *
Copyright: 2026 The rasteltobmp authors
License: Expat
 @license_terms@
]=])
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)

install(FILES ${PROJECT_BINARY_DIR}/rasteltobmp.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README shows it by this path.
install(FILES docs/test-image.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_VENDOR "The rasteltobmp authors")
set(CPACK_PACKAGE_CONTACT "${maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert rastelimage files to 24-bit BMP files")
set(CPACK_PACKAGE_DESCRIPTION
    "rasteltobmp reads images in the rastelimage format, a raw 24-bit RGB\n"
    "raster behind an 11-byte header, and writes them as uncompressed 24-bit\n"
    "Windows BMP files. It can also write a 512 x 256 test image. A file(1)\n"
    "magic entry for rastelimage files is included.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
# Checked by cpack, not here: a build that makes no package does not need
# the changelog to name its version, nor dpkg-shlibdeps.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_checks.cmake)
set(CPACK_RASTELTOBMP_CHANGELOG ${PROJECT_SOURCE_DIR}/CHANGELOG)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # rasteltobmp_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the Depends line, from dpkg-shlibdeps

include(CPack)
