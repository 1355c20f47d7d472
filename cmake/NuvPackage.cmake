# Debian packages, made by `cpack -G DEB` in a built folder (best from a Release-like
# build without sanitizers), one per install component:
#   nuv-tools   (Tools)        the programs, their menu entries, icons, manual pages and
#                              Kelvod's dashboard; Depends from dpkg-shlibdeps
#   libnuv-dev  (Development)  the static libraries, the headers under include/nuv/ and
#                              the CMake package for find_package(Nuv)
# Both install under /usr. An install rule without a COMPONENT lands in neither.
set(NUV_PACKAGE_MAINTAINER "Nuv developers <nuv@example.org>" CACHE STRING
  "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nuv)
set(CPACK_PACKAGE_VENDOR "Nuv developers")
set(CPACK_PACKAGE_CONTACT ${NUV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The programs only: static libraries keep their symbols (CMake never strips an archive).
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_COMPONENTS_ALL Development)
if(NUV_APPS)
  list(APPEND CPACK_COMPONENTS_ALL Tools)
endif()

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME nuv-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
# Each description's first line is the package's summary; the rest says what this build
# put in it.
set(desc "Kelvod watches any number of sensors, keeps a history, checks thresholds and
serves the readings over HTTP (a dashboard, a JSON API, metrics)")
if(NUV_MQTT AND NUV_MOSQUITTO_FOUND)
  string(APPEND desc " and MQTT")
endif()
string(APPEND desc ".")
set(summary "Monitoring service for network temperature sensors")
if(NUV_FORMS)
  set(summary "Clients, simulator and monitoring service for network temperature sensors")
  set(desc "Kelvo2 and Kelvo1 query a TEMPerLAN sensor over TCP, on demand or at an interval,
and show the decoded temperatures, in a window or in console mode. Ombrix simulates a
sensor for any number of clients.
${desc}")
endif()
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "${summary}\n${desc}")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libnuv-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The static libraries leave OpenSSL to the program that links them.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libssl-dev (>= 3)")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Event-driven IPv4 socket component library for C++20 (development files)
Static libraries, headers (<nuv/...>) and the CMake package (find_package(Nuv), target
Nuv::nuv) of a never-blocking socket library: TCP client and server, UDP with broadcast
and multicast, raw sockets, SOCKS 4/4A/5, TLS, line mode, name lookups, with a logger,
streams with code pages and an ini file.")

include(CPack)
