# The local stand-in of the service: a library that tests start in-process, and
# a small program for end-to-end runs and demos. Debian ships cpp-httplib as a
# compiled library whose header must be used with the package's own defines.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(ZLIB REQUIRED)

add_library(pellcove_local_service STATIC
  tools/local-service/local_service.cpp
  tools/local-service/practice.cpp
  tools/local-service/demo_practice.cpp
  tools/local-service/page_image.cpp)
target_include_directories(pellcove_local_service PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tools/local-service)
target_compile_options(pellcove_local_service PRIVATE ${PELLCOVE_WARNINGS})
target_link_libraries(pellcove_local_service
  PUBLIC Threads::Threads
  PRIVATE PkgConfig::CPP_HTTPLIB nlohmann_json::nlohmann_json OpenSSL::Crypto ZLIB::ZLIB)

add_executable(pellcove-local-service tools/local-service/main.cpp)
target_compile_options(pellcove-local-service PRIVATE ${PELLCOVE_WARNINGS})
target_link_libraries(pellcove-local-service PRIVATE pellcove_local_service)
