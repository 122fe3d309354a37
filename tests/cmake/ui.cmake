# The page scripts of ui/ in jsdom (tests/ui): node's own test runner, with
# jsdom installed into the build folder by `npm ci` from the committed lock
# file, so that every build folder has its own copy and none lands in the
# source tree.
find_program(PELLCOVE_NODE node REQUIRED)
find_program(PELLCOVE_NPM npm REQUIRED)

set(PELLCOVE_UI_MODULES ${CMAKE_CURRENT_BINARY_DIR}/ui-tests)
add_custom_command(
  OUTPUT ${PELLCOVE_UI_MODULES}/node_modules/.package-lock.json
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          ${CMAKE_CURRENT_SOURCE_DIR}/ui/package.json ${CMAKE_CURRENT_SOURCE_DIR}/ui/package-lock.json
          ${PELLCOVE_UI_MODULES}/
  COMMAND ${PELLCOVE_NPM} ci --no-audit --no-fund --prefer-offline --loglevel=error
  WORKING_DIRECTORY ${PELLCOVE_UI_MODULES}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ui/package.json ${CMAKE_CURRENT_SOURCE_DIR}/ui/package-lock.json
  COMMENT "Installing the page tests' modules (npm ci)"
  VERBATIM)
add_custom_target(pellcove_ui_test_modules ALL
  DEPENDS ${PELLCOVE_UI_MODULES}/node_modules/.package-lock.json)
file(MAKE_DIRECTORY ${PELLCOVE_UI_MODULES})

# One test per file; times show in a fixed time zone so failures read the same
# on every machine.
file(GLOB PELLCOVE_UI_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ui/*.test.js)
foreach(test_file ${PELLCOVE_UI_TESTS})
  get_filename_component(test_name ${test_file} NAME_WE)
  add_test(NAME ui_${test_name} COMMAND ${PELLCOVE_NODE} --test ${test_file})
  set_tests_properties(ui_${test_name} PROPERTIES TIMEOUT 120
    ENVIRONMENT "NODE_PATH=${PELLCOVE_UI_MODULES}/node_modules;TZ=America/Toronto")
endforeach()
