# What a build gives out: programs whose `main` is their own, an install that
# copies only from a whole build, the Debian package (its removal included),
# the release's configuration and the roots the programs trust.
add_test(NAME package_core_has_no_main
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:pellcove_core>
          -P ${CMAKE_CURRENT_SOURCE_DIR}/package/no_main_test.cmake)

# Configures a build folder of its own, in which it builds nothing.
add_test(NAME package_install_from_a_partial_build
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}
          -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/partial-build
          -P ${CMAKE_CURRENT_SOURCE_DIR}/package/partial_install_test.cmake)
set_tests_properties(package_install_from_a_partial_build PROPERTIES TIMEOUT 180)

# The sanitizer build's programs are nothing anyone ships; its package would
# only repeat this one.
if(NOT PELLCOVE_SANITIZE)
  add_test(NAME package_debian
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/package/deb_test.py
            ${PROJECT_BINARY_DIR} ${PROJECT_VERSION} ${CMAKE_CURRENT_BINARY_DIR}/deb-check)
  set_tests_properties(package_debian PROPERTIES TIMEOUT 600)

  # Configures build folders of its own (the release's configure step only).
  add_test(NAME package_release_configure
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/package/release_test.py
            ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/release-check)
  set_tests_properties(package_release_configure PROPERTIES TIMEOUT 600)

  # Builds the embedded roots in a build folder of its own, three times over.
  add_test(NAME package_ca_roots_follow_the_setting
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/package/ca_roots_test.py
            ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/ca-roots-check)
  set_tests_properties(package_ca_roots_follow_the_setting PROPERTIES TIMEOUT 600)
endif()
