# The install tree that update packages are made from: `cmake --install` lays
# it out, and the installed program tells its version as the updater asks.
add_test(NAME updates_install_tree
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DVERSION=${PROJECT_VERSION}
          -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/install-tree-test
          -P ${CMAKE_CURRENT_SOURCE_DIR}/updates/install_tree_test.cmake)
