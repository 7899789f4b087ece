# zelvo_add_tests(<library>...): one test program for each *_test.cpp in the
# calling folder, linked with the given libraries. Files ending in
# "_gui_test.cpp" get a main that starts the wx toolkit first (they need a
# display: the test command runs them under Xvfb).
#
# SOUND_DEVICES <program>...: programs that add or remove sinks of the test
# sound server, or compare device lists read at different times. Device
# numbers are positions in the server's list, so these take turns: one
# program's sinks going away must not renumber the devices another is using.
function(zelvo_add_tests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "SOUND_DEVICES")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${arg_UNPARSED_ARGUMENTS} zelvo_test_support GTest::gmock)
    if(name MATCHES "_gui_test$")
      target_link_libraries(${name} PRIVATE zelvo_wx_test_main)
    else()
      target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    # Listing happens when ctest runs (under the test display), not at build time.
    set(locks "")
    if(name MATCHES "_gui_test$")
      # GUI tests share one X display: its keyboard (key grabs, lock keys,
      # XTest presses) and its input focus. They take turns.
      list(APPEND locks x_display)
    endif()
    if(name IN_LIST arg_SOUND_DEVICES)
      list(APPEND locks sound_devices)
    endif()
    # Each test is labelled with its folder (audio, remote, ...), so a run can
    # pick whole subsystems: ctest -L.
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 LABELS ${folder})
    if(locks)
      # The test names are only known when ctest runs; a list-valued property
      # does not survive gtest_discover_tests' PROPERTIES, so a script of our
      # own, read after the discovered tests, sets the locks.
      set(lock_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_locks.cmake)
      file(WRITE ${lock_script}
           "if(${name}_TESTS)\n"
           "  set_tests_properties(\${${name}_TESTS} PROPERTIES RESOURCE_LOCK \"${locks}\")\n"
           "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lock_script})
    endif()
  endforeach()
endfunction()
