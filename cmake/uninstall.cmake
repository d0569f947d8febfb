# Uninstalling what `cmake --install` put under a prefix. cmake's own
# install_manifest.txt cannot serve: every cpack run writes it again, with
# cpack's staging paths. So each install keeps a record of its own in the
# build tree, one per root it installed into ($DESTDIR and the prefix): the
# files it wrote and the directories it had to make. The script
# BUILD/uninstall.cmake removes those files, and those directories where
# they are empty, and nothing else:
#
#   cmake -P BUILD/uninstall.cmake                          the configured prefix
#   cmake -D CMAKE_INSTALL_PREFIX=DIR -P BUILD/uninstall.cmake   another one
#
# Included before the first install rule: which directories exist is seen
# before anything is installed.

set(install_records ${PROJECT_BINARY_DIR}/install-records)
# Made by whoever configures, so that an install as root (sudo) does not
# leave the user a directory they cannot write their own records into.
file(MAKE_DIRECTORY ${install_records})
# Every directory that the install rules write into. Each directory between
# one of them and the prefix is looked at too.
set(install_destinations ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_DATADIR}/${PROJECT_NAME}
                         ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DOCDIR}/docs)

# First of the install rules: the directories missing under the root.
install(CODE "set(install_destinations \"${install_destinations}\")")
install(CODE [[
  set(install_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  # cpack installs into a staging directory of its own: nothing to record.
  if(install_root MATCHES "/_CPack_Packages/")
    set(install_root "")
  endif()
  set(install_seen "")
  set(install_missing "")
  foreach(destination IN LISTS install_destinations)
    set(dir "${install_root}/${destination}")
    if(IS_ABSOLUTE "${destination}")
      set(dir "$ENV{DESTDIR}${destination}")
    endif()
    # Up to the root and not above it: nothing else is ever removed.
    while(install_root)
      cmake_path(IS_PREFIX install_root "${dir}" NORMALIZE below)
      list(FIND install_seen "${dir}" seen)
      if(NOT below OR seen GREATER -1)
        break()
      endif()
      list(APPEND install_seen "${dir}")
      if(NOT EXISTS "${dir}")
        list(APPEND install_missing "${dir}")
      endif()
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
  endforeach()
]])

# Last of the install rules: the record, joined to the one of an earlier
# install into the same root.
function(install_record_write)
  install(CODE "set(install_record_dir \"${install_records}\")")
  install(CODE [[
    if(install_root)
      string(MD5 key "${install_root}")
      set(record "${install_record_dir}/${key}.txt")
      set(files "")
      set(dirs "")
      if(EXISTS "${record}")
        file(STRINGS "${record}" lines)
        foreach(line IN LISTS lines)
          if(line MATCHES "^file (.*)")
            list(APPEND files "${CMAKE_MATCH_1}")
          elseif(line MATCHES "^dir (.*)")
            list(APPEND dirs "${CMAKE_MATCH_1}")
          endif()
        endforeach()
      endif()
      foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
        list(APPEND files "$ENV{DESTDIR}${file}")
        get_filename_component(dir "$ENV{DESTDIR}${file}" DIRECTORY)
        list(FIND install_seen "${dir}" seen)
        if(seen EQUAL -1)
          message(WARNING "${dir} is not among install_destinations in cmake/uninstall.cmake: "
                          "the uninstall will leave it")
        endif()
      endforeach()
      foreach(dir IN LISTS install_missing)
        if(IS_DIRECTORY "${dir}")
          list(APPEND dirs "${dir}")
        endif()
      endforeach()
      list(REMOVE_DUPLICATES files)
      list(REMOVE_DUPLICATES dirs)
      set(text "root ${install_root}\n")
      foreach(file IN LISTS files)
        string(APPEND text "file ${file}\n")
      endforeach()
      foreach(dir IN LISTS dirs)
        string(APPEND text "dir ${dir}\n")
      endforeach()
      file(WRITE "${record}" "${text}")
    endif()
  ]])
endfunction()
cmake_language(DEFER CALL install_record_write)

file(CONFIGURE OUTPUT uninstall.cmake @ONLY CONTENT [=[
# Removes what `cmake --install` put under the prefix from this build tree:
# the files it wrote, then the directories it made, where they are empty.
#
#   cmake [-D CMAKE_INSTALL_PREFIX=DIR] -P @PROJECT_BINARY_DIR@/uninstall.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT DEFINED CMAKE_INSTALL_PREFIX)
  set(CMAKE_INSTALL_PREFIX "@CMAKE_INSTALL_PREFIX@")
endif()
string(REGEX REPLACE "/$" "" CMAKE_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
string(MD5 key "${root}")
set(record "@install_records@/${key}.txt")
if(NOT EXISTS "${record}")
  message(FATAL_ERROR "Nothing from this build tree is installed under ${root}.")
endif()
file(STRINGS "${record}" lines)
set(dirs "")
foreach(line IN LISTS lines)
  if(line MATCHES "^file (.*)")
    if(EXISTS "${CMAKE_MATCH_1}" OR IS_SYMLINK "${CMAKE_MATCH_1}")
      message(STATUS "Removing: ${CMAKE_MATCH_1}")
      file(REMOVE "${CMAKE_MATCH_1}")
      if(EXISTS "${CMAKE_MATCH_1}" OR IS_SYMLINK "${CMAKE_MATCH_1}")
        message(FATAL_ERROR "Could not remove ${CMAKE_MATCH_1}.")
      endif()
    endif()
  elseif(line MATCHES "^dir (.*)")
    list(APPEND dirs "${CMAKE_MATCH_1}")
  endif()
endforeach()
# A directory sorts before what lies in it: reversed, the deepest come first.
list(SORT dirs)
list(REVERSE dirs)
foreach(dir IN LISTS dirs)
  if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
    file(GLOB entries LIST_DIRECTORIES true "${dir}/*")
    if(entries)
      message(STATUS "Kept, not empty: ${dir}")
    else()
      message(STATUS "Removing: ${dir}")
      file(REMOVE_RECURSE "${dir}")
    endif()
  endif()
endforeach()
file(REMOVE "${record}")
]=])
