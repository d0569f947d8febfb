# Builds and packs the static programs of the presets in
# RASTELTOBMP_STATIC_PRESETS (linux-static-ARCH, each in build/PRESET), and
# tests each from here: the command-line tests, and for the build machine's
# own processor the output tests too; through qemu-user (qemu-ARCH) for any
# other. Each preset is configured now, so that its system extras are known
# to the tests.
function(add_static_program preset)
  string(REGEX REPLACE "^linux-static-" "" arch ${preset})
  set(dir ${PROJECT_SOURCE_DIR}/build/${preset})
  execute_process(COMMAND ${CMAKE_COMMAND} --preset ${preset} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The preset ${preset} does not configure:\n${log}")
  endif()
  load_cache(${dir} READ_WITH_PREFIX static_ RASTELTOBMP_SYSTEM_EXTRAS)

  set(emulator "")
  set(sources ${CMAKE_CURRENT_SOURCE_DIR}/cli_test.cpp)
  if(arch STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/output_test.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/output_fault_test.cpp)
  else()
    find_program(RASTELTOBMP_QEMU_${arch} qemu-${arch})
    if(NOT RASTELTOBMP_QEMU_${arch})
      message(FATAL_ERROR "qemu-${arch} (Debian's qemu-user) runs the ${arch} program's tests")
    endif()
    set(emulator ${RASTELTOBMP_QEMU_${arch}})
  endif()

  add_custom_target(${preset} ALL
                    COMMAND ${CMAKE_COMMAND} --build --preset ${preset}
                    COMMAND ${CMAKE_CPACK_COMMAND} --preset ${preset}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} USES_TERMINAL VERBATIM)
  add_cli_tests(cli_tests_${arch} ${dir}/rasteltobmp "${emulator}" "${static_RASTELTOBMP_SYSTEM_EXTRAS}"
                ${sources})
  target_compile_definitions(cli_tests_${arch} PRIVATE RASTELTOBMP_STATIC_PROGRAM)
  add_dependencies(cli_tests_${arch} ${preset})
  gtest_discover_tests(cli_tests_${arch} TEST_PREFIX ${arch}. ${discovery})

  set(folder ${PROJECT_NAME}-${PROJECT_VERSION}-${arch}-linux)
  add_test(NAME ${arch}.tarball
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/static_tarball_test.sh ${dir}/${folder}.tar.gz
                   ${folder} "rasteltobmp ${PROJECT_VERSION}" "${emulator}")
endfunction()

foreach(preset ${RASTELTOBMP_STATIC_PRESETS})
  add_static_program(${preset})
endforeach()
