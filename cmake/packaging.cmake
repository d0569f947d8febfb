# cpack: a Debian package and a tarball of what `cmake --install` installs.
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_VENDOR "The rasteltobmp authors")
set(CPACK_PACKAGE_CONTACT "The rasteltobmp authors")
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

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # rasteltobmp_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the Depends line, from dpkg-shlibdeps

include(CPack)
