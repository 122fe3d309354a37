# Every test program may start the local stand-in of the service in-process
# (tools/local-service/local_service.hpp).
target_link_libraries(pellcove_test_support PUBLIC pellcove_local_service)
