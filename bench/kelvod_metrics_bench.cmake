# The same programs as kelvod_bench.
include(${CMAKE_CURRENT_SOURCE_DIR}/kelvod_bench.cmake)
