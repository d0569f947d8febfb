# GoogleTest for the tests: an installed one, or one built here from its
# sources. A prebuilt GoogleTest only links with the standard library it was
# built against (Debian's with libstdc++), so a build with another one, such
# as libc++, sets RASTELTOBMP_GTEST_SOURCE_DIR (Debian's `googletest` package
# puts the sources in /usr/src/googletest).
set(RASTELTOBMP_GTEST_SOURCE_DIR "" CACHE PATH
    "Build GoogleTest from these sources instead of using an installed one")

if(RASTELTOBMP_GTEST_SOURCE_DIR)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${RASTELTOBMP_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Its code is not ours to keep free of warnings.
  set_target_properties(gtest gtest_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
else()
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest not found: install libgtest-dev, or use -DBUILD_TESTING=OFF")
  endif()
endif()
