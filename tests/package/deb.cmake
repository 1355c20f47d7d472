# Makes the Debian packages of the build with cpack, checks what each holds and that the
# two together hold what `cmake --install` installs, unpacks them into a scratch root
# (no system install), runs each packaged program's --help from there and builds the
# outside project against the packaged library.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/outside.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(root ${WORK_DIR}/root)
string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")

string(TIMESTAMP t0 "%s%f")
execute_process(COMMAND ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/out
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(TIMESTAMP t1 "%s%f")
math(EXPR ms "(${t1} - ${t0}) / 1000")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${rc}):\n${out}")
endif()
message(STATUS "cpack -G DEB: ${ms} ms")

# deb_field(<var> <deb> <field>)
function(deb_field var deb field)
  execute_process(COMMAND dpkg-deb --field ${deb} ${field} OUTPUT_VARIABLE value
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${var} "${value}" PARENT_SCOPE)
endfunction()

# check_deb(<package> HOLDS <path> ... [NOT_UNDER <folder> ...]): the package's file is
# there, has the project's version, and lists every path (relative to /usr) but nothing
# under the folders named.
function(check_deb package)
  cmake_parse_arguments(D "" "" "HOLDS;NOT_UNDER" ${ARGN})
  file(GLOB deb ${WORK_DIR}/out/${package}_*.deb)
  list(LENGTH deb n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "no single ${package}_*.deb in ${WORK_DIR}/out: '${deb}'\n${out}")
  endif()
  deb_field(version ${deb} Version)
  if(NOT version STREQUAL "${VERSION}-1")
    message(FATAL_ERROR "${package}: version ${version}, not ${VERSION}-1")
  endif()
  execute_process(COMMAND dpkg-deb --contents ${deb} OUTPUT_VARIABLE listing
    COMMAND_ERROR_IS_FATAL ANY)
  foreach(path IN LISTS D_HOLDS)
    if(NOT listing MATCHES " \\./usr/${path}\n")
      message(FATAL_ERROR "${package} does not hold /usr/${path}:\n${listing}")
    endif()
  endforeach()
  foreach(folder IN LISTS D_NOT_UNDER)
    if(listing MATCHES " \\./usr/${folder}/[^\n]*[^/]\n")
      message(FATAL_ERROR "${package} holds files under /usr/${folder}/:\n${listing}")
    endif()
  endforeach()
  run(dpkg-deb --extract ${deb} ${root})
  set(deb ${deb} PARENT_SCOPE)
endfunction()

check_deb(libnuv-dev NOT_UNDER bin share
  HOLDS include/nuv/WSocket/WSocket.h include/nuv/platform/rtl/Classes.h
        ${LIBDIR}/libnuv_WSocket.a ${LIBDIR}/libnuv_rtl.a
        ${LIBDIR}/cmake/Nuv/NuvConfig.cmake ${LIBDIR}/cmake/Nuv/NuvConfigVersion.cmake
        ${LIBDIR}/cmake/Nuv/NuvTargets.cmake)

if(PROGRAMS)
  set(holds share/nuv/Kelvod/dashboard/index.html)
  foreach(program IN LISTS PROGRAMS)
    list(APPEND holds bin/${program})
    if(NOT program STREQUAL "Kelvod")
      list(APPEND holds share/applications/${program}.desktop
        share/icons/hicolor/scalable/apps/${program}.svg share/man/man1/${program}.1)
    endif()
  endforeach()
  check_deb(nuv-tools NOT_UNDER include lib HOLDS ${holds})
  # The run-time packages the programs need, as dpkg-shlibdeps found them.
  deb_field(depends ${deb} Depends)
  set(needs libc6 libstdc++6)
  if("Kelvo2" IN_LIST PROGRAMS)
    list(APPEND needs libqt6widgets6)
  endif()
  if(MQTT)
    list(APPEND needs libmosquitto1)
  endif()
  string(REGEX REPLACE " \\([^)]*\\)" "" names "${depends}")
  string(REPLACE ", " ";" names "${names}")
  foreach(need IN LISTS needs)
    if(NOT need IN_LIST names)
      message(FATAL_ERROR "nuv-tools: Depends '${depends}' lacks ${need}")
    endif()
  endforeach()
  message(STATUS "nuv-tools Depends: ${depends}")
endif()

# Together the packages hold what `cmake --install` installs, no file more or less: an
# install rule without a packaged COMPONENT shows here.
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/full)
file(GLOB_RECURSE installed RELATIVE ${WORK_DIR}/full ${WORK_DIR}/full/*)
file(GLOB_RECURSE packaged RELATIVE ${root}/usr ${root}/usr/*)
set(missing ${installed})
list(REMOVE_ITEM missing ${packaged})
set(extra ${packaged})
list(REMOVE_ITEM extra ${installed})
if(missing OR extra)
  message(FATAL_ERROR "the packages differ from `cmake --install`: missing '${missing}', "
    "extra '${extra}' (has an install rule no COMPONENT Tools or Development?)")
endif()

# Each program from the unpacked root: it starts, prints its help and ends with 0.
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
      ${root}/usr/bin/${program} --help
    RESULT_VARIABLE rc OUTPUT_VARIABLE help ERROR_VARIABLE err TIMEOUT 30)
  if(NOT rc EQUAL 0 OR NOT help MATCHES "^Usage: ${program} ")
    message(FATAL_ERROR "${root}/usr/bin/${program} --help: status ${rc}\n${help}${err}")
  endif()
endforeach()

build_outside(${root}/usr ${WORK_DIR}/outside)
