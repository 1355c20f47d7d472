# nuv_add_unit(<name> SOURCES ... [DEPS ...] [LIBS ...])
# One static library per folder of lib/nuv/, exported as part of the Nuv package as
# Nuv::<name>. Its headers are included as <nuv/FOLDER/...> in the tree and installed.
set_property(GLOBAL PROPERTY NUV_UNITS "")

function(nuv_add_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  set(target nuv_${name})
  add_library(${target} STATIC ${U_SOURCES})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/lib>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  foreach(dep IN LISTS U_DEPS)
    target_link_libraries(${target} PUBLIC nuv_${dep})
  endforeach()
  if(U_LIBS)
    target_link_libraries(${target} PUBLIC ${U_LIBS})
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  set_property(GLOBAL APPEND PROPERTY NUV_UNITS ${target})
  install(TARGETS ${target} EXPORT NuvTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/lib ${CMAKE_CURRENT_SOURCE_DIR})
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder} COMPONENT Development
    FILES_MATCHING PATTERN "*.h")
endfunction()

# The sanitizer flags of this build, for the outside projects the tests build against
# an install of it.
set(NUV_SANITIZER_FLAGS "")
if(NUV_SANITIZE)
  set(NUV_SANITIZER_FLAGS "-fsanitize=address,undefined")
elseif(NUV_TSAN)
  set(NUV_SANITIZER_FLAGS "-fsanitize=thread")
endif()

# nuv_add_test(<name> SOURCES ... [LIBS ...])
function(nuv_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NUV_TSAN)
    target_link_libraries(${name} PRIVATE nuv_tsan_suppressions)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# Under the thread sanitizer every test program carries tests/tsan.supp as its built-in
# suppressions, so a test run by hand or by CTest reads the same list.
if(NUV_TSAN)
  file(READ ${PROJECT_SOURCE_DIR}/tests/tsan.supp NUV_TSAN_SUPPRESSIONS)
  set(supp_cpp ${PROJECT_BINARY_DIR}/tsan_suppressions.cpp)
  file(CONFIGURE OUTPUT ${supp_cpp} CONTENT
"// Made from tests/tsan.supp at configure time.
extern \"C\" const char* __tsan_default_suppressions() {
  return R\"nuvsupp(@NUV_TSAN_SUPPRESSIONS@)nuvsupp\";
}
" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/tsan.supp)
  add_library(nuv_tsan_suppressions OBJECT ${supp_cpp})
endif()
