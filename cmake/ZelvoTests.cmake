# zelvo_add_tests(<library>...): one test program for each *_test.cpp in the
# calling folder, linked with the given libraries. Files ending in
# "_gui_test.cpp" get a main that starts the wx toolkit first (they need a
# display: the test command runs them under Xvfb).
function(zelvo_add_tests)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARGN} zelvo_test_support GTest::gmock)
    if(name MATCHES "_gui_test$")
      target_link_libraries(${name} PRIVATE zelvo_wx_test_main)
    else()
      target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    # Listing happens when ctest runs (under the test display), not at build time.
    set(properties TIMEOUT 300)
    if(name MATCHES "_gui_test$")
      # GUI tests share one X display: its keyboard (key grabs, lock keys,
      # XTest presses) and its input focus. They take turns.
      list(APPEND properties RESOURCE_LOCK x_display)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endforeach()
endfunction()
