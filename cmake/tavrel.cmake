# tavrel_package(NAME [DEPS target...] [TEST_DEPS target...] [TEST_LABELS label...]
#                [SOURCES file...])
#
# Declares the package in the calling directory: every .cc file there and in its internal/
# subdirectory, except main.cc, the *_test.cc files and the *_fixture.cc files, becomes the static
# library NAME; the *_test.cc files become NAME_test, whose tests are registered with ctest one by
# one. A *_fixture.cc file is code at a known path that tests of other packages compile in.
function(tavrel_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_LABELS;SOURCES" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/internal/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc ${dir}/internal/*_test.cc)
  list(REMOVE_ITEM sources ${dir}/main.cc ${tests})
  list(FILTER sources EXCLUDE REGEX "_fixture\\.cc$")
  if(sources OR ARG_SOURCES)
    add_library(${name} STATIC ${sources} ${ARG_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)  # headers only
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} ${scope} ${ARG_DEPS})
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${ARG_TEST_LABELS}")
  endif()
endfunction()

# tavrel_page_script(TARGET script FUNCTION name)
#
# Compiles the page script script.js of the calling directory into TARGET: a generated source
# defines `std::string_view FUNCTION()` in the directory's namespace (tavrel:: followed by the
# directory's path, '/' as '::'), declared in script_text.h beside the script.
function(tavrel_page_script target script function)
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "::" namespace "tavrel::${dir}")
  set(text ${CMAKE_CURRENT_BINARY_DIR}/${script}_text.cc)
  add_custom_command(OUTPUT ${text}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/${script}.js
            -DOUTPUT=${text} -DHEADER=${dir}/${script}_text.h
            -DNAMESPACE=${namespace} -DFUNCTION=${function}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${script}.js ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${script}.js")
  target_sources(${target} PRIVATE ${text})
endfunction()
