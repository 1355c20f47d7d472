# Helpers of the package tests' scripts (cmake -P).

# run(<command> ...): runs it and stops the script when it fails.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()

# build_outside(<prefix> <build dir>): configures, builds and runs the outside project
# against the Nuv package under <prefix>, and checks that it found that one and no other.
# Reads SOURCE_DIR, GENERATOR, CXX and FLAGS.
function(build_outside prefix dir)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
      "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
  file(STRINGS ${dir}/CMakeCache.txt nuv_dir REGEX "^Nuv_DIR:")
  string(FIND "${nuv_dir}" "=${prefix}/" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the outside project found a Nuv package not under ${prefix}: ${nuv_dir}")
  endif()
  run(${CMAKE_COMMAND} --build ${dir})
  run(${dir}/outside)
endfunction()
