# cmake -DBUILD_DIR=... -DSOURCE_DIR=<examples/> -DWORK_DIR=... -DGENERATOR=... -DCXX=...
#       -DFLAGS=... -DTEST_EXE=... -DTEST_FILTER=... -P installed.cmake
# Installs BUILD_DIR into WORK_DIR/prefix, configures and builds the examples there with
# find_package(Nuv), and runs TEST_EXE's cases of TEST_FILTER against those programs.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../package/outside.cmake)  # run()
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix
    "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} -E env NUV_EXAMPLES_BIN=${WORK_DIR}/build
    ${TEST_EXE} --gtest_filter=${TEST_FILTER})
file(REMOVE_RECURSE ${WORK_DIR})
