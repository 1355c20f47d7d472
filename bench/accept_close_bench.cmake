# The libuv peer server (Debian's libuv1-dev); Boost.Asio is header-only.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NUV_LIBUV REQUIRED IMPORTED_TARGET libuv)
target_link_libraries(${bench} PRIVATE PkgConfig::NUV_LIBUV)
