# The package's installer from a real install tree, for a user with a fresh
# home: install, the same again, an older version, uninstall.
add_test(NAME updates_installer_end_to_end
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/updates/installer_end_to_end.py
          ${PROJECT_BINARY_DIR} ${PROJECT_VERSION} ${CMAKE_CURRENT_BINARY_DIR}/installer-test)
set_tests_properties(updates_installer_end_to_end PROPERTIES TIMEOUT 180)
