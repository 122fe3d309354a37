# A network share for tests: a FUSE mount whose reads end early or hang
# (tests/support/share/share_double.cpp), as a failing or hung NAS does.
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
add_executable(pellcove-test-share ${CMAKE_CURRENT_SOURCE_DIR}/support/share/share_double.cpp)
target_link_libraries(pellcove-test-share PRIVATE PkgConfig::FUSE3 Threads::Threads)
target_compile_options(pellcove-test-share PRIVATE ${PELLCOVE_WARNINGS})
foreach(target test_watcher test_api)
  add_dependencies(${target} pellcove-test-share)
  target_compile_definitions(${target} PRIVATE
    PELLCOVE_TEST_SHARE_PROGRAM="$<TARGET_FILE:pellcove-test-share>")
endforeach()
