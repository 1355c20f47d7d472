# OpenSSL for the load and Asio's ssl::stream; the test certificates of tests/tls.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(${bench} PRIVATE OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(${bench} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
