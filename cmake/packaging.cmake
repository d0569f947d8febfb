# What goes into the doc and man directories, laid out as Debian's policy
# asks (a plain `cmake --install` gets the same), and the cpack settings: a
# Debian package and a tarball of what `cmake --install` installs. On
# Windows, a .zip of one folder instead: the program, the README, the
# licence and the manual as plain text.
set(maintainer "rasteltobmp maintainers <maintainers@rasteltobmp.invalid>")

# The man page's version is the project's, and its date that of the latest
# CHANGELOG entry, whose last line is " -- NAME <MAIL>  Tue, 22 Dec 2026 ...".
file(STRINGS CHANGELOG changelog_dates REGEX "^ -- .*  [A-Z][a-z][a-z], [0-9]+ [A-Z][a-z][a-z] [0-9]+ ")
list(APPEND changelog_dates "none")
list(GET changelog_dates 0 changelog_date)
set(RASTELTOBMP_DATE "")
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
if(changelog_date MATCHES ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
  list(FIND months "${CMAKE_MATCH_2}" month)
  math(EXPR month "${month} + 101")  # 1 for January, with a leading 0
  math(EXPR day "${CMAKE_MATCH_1} + 100")
  string(SUBSTRING "${month}" 1 2 month)
  string(SUBSTRING "${day}" 1 2 day)
  if(NOT month STREQUAL "00")
    set(RASTELTOBMP_DATE "${CMAKE_MATCH_3}-${month}-${day}")
  endif()
endif()
if(NOT RASTELTOBMP_DATE)
  message(WARNING "No date in the latest CHANGELOG entry: the man page has none")
endif()
configure_file(docs/rasteltobmp.1 ${PROJECT_BINARY_DIR}/rasteltobmp.1 @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS CHANGELOG)

# One folder to unpack anywhere and run from, packed by cpack as `generator`
# into NAME.zip or NAME.tar.gz.
macro(pack_one_folder generator name)
  set(CPACK_GENERATOR ${generator})
  set(CPACK_PACKAGE_FILE_NAME ${name})
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_checks.cmake)
  set(CPACK_RASTELTOBMP_CHANGELOG ${PROJECT_SOURCE_DIR}/CHANGELOG)
  include(CPack)
endmacro()

# A static program's tarball.
if(RASTELTOBMP_STATIC_PACKAGE_ARCH)
  install(FILES README.md LICENSE ${PROJECT_BINARY_DIR}/rasteltobmp.1 DESTINATION .)
  pack_one_folder(TGZ ${PROJECT_NAME}-${PROJECT_VERSION}-${RASTELTOBMP_STATIC_PACKAGE_ARCH}-linux)
  return()
endif()

# On Windows the manual is its Windows text (-rW1), in plain ASCII with its
# table set (-t), where groff is at hand; a build without it has none.
if(WIN32)
  find_program(GROFF groff)
  if(GROFF)
    add_custom_command(
      OUTPUT ${PROJECT_BINARY_DIR}/rasteltobmp.txt
      COMMAND ${GROFF} -t -man -Tascii -rW1 -P-cbou ${PROJECT_BINARY_DIR}/rasteltobmp.1 >
              ${PROJECT_BINARY_DIR}/rasteltobmp.txt
      DEPENDS ${PROJECT_BINARY_DIR}/rasteltobmp.1
      COMMENT "Setting the manual as plain text")
    add_custom_target(docs ALL DEPENDS ${PROJECT_BINARY_DIR}/rasteltobmp.txt)
    install(FILES ${PROJECT_BINARY_DIR}/rasteltobmp.txt DESTINATION .)
  else()
    message(STATUS "No groff: the package has no manual")
  endif()
  install(FILES README.md DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  pack_one_folder(ZIP ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
  return()
endif()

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
add_gzipped(${PROJECT_BINARY_DIR}/rasteltobmp.1 ${PROJECT_BINARY_DIR}/rasteltobmp.1.gz)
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
# The README shows and links them by these paths.
install(FILES docs/test-image.png docs/output-safety.md docs/windows.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# A stripped program (cpack, `cmake --install --strip`) also loses the
# compilers' .comment notes, as Debian's dh_strip removes them.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:rasteltobmp>\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()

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
