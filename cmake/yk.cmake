# yk_add_gtest(NAME SOURCES ... LIBS ...)
# One test executable; every TEST in it runs in its own process under CTest so
# that each case starts from a fresh simulated system.
function(yk_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} yk_testmain GTest::gtest GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

# Adds every immediate subdirectory of the current source directory that has
# a CMakeLists.txt (so that parts of the tree can be added independently).
macro(yk_add_subdirs)
  file(GLOB _yk_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _yk_children)
  foreach(_yk_child ${_yk_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_yk_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_yk_child}/CMakeLists.txt)
      add_subdirectory(${_yk_child})
    endif()
  endforeach()
endmacro()
