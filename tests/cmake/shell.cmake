# The shell's headless tests read the embedded pages of the real build.
target_link_libraries(test_app PRIVATE pellcove_context)

# The shell in a real display: web views with test pages, the windows, and
# notifications against a mock notification server. Runs under
# tools/with-session.sh (Xvfb and a private session bus).
pellcove_generate(${CMAKE_CURRENT_BINARY_DIR}/generated/test_pages.cpp
  ARGS assets ${CMAKE_CURRENT_SOURCE_DIR}/shell/pages test_page_assets
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/shell/pages/index.html
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/pages/binder.html
          ${CMAKE_CURRENT_SOURCE_DIR}/shell/pages/page.js)
file(GLOB PELLCOVE_SHELL_TESTS CONFIGURE_DEPENDS shell/*.cpp)
add_executable(test_shell ${PELLCOVE_SHELL_TESTS} ${CMAKE_CURRENT_BINARY_DIR}/generated/test_pages.cpp)
target_link_libraries(test_shell PRIVATE pellcove_shell pellcove_context pellcove_test_support GTest::gtest_main)
target_compile_options(test_shell PRIVATE ${PELLCOVE_WARNINGS})
# GTK and WebKit keep process-long allocations that a leak check would report.
set(PELLCOVE_SHELL_TEST_ENV "ASAN_OPTIONS=detect_leaks=0")
gtest_discover_tests(test_shell DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE ENVIRONMENT "${PELLCOVE_SHELL_TEST_ENV}")

# The program itself, end to end: two launches, the tray over D-Bus against a
# mock tray host, closing and showing the main window, a start without a tray
# host, --help and --version.
add_test(NAME shell_desktop_end_to_end
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/shell/desktop_test.py $<TARGET_FILE:pellcove-desktop>
          ${PROJECT_VERSION})
# WebKit's script engine shares libstdc++'s inline code with the program,
# whose sanitized copy cannot read that engine's types (tests/sanitizer/).
set(PELLCOVE_DESKTOP_TEST_ENV ${PELLCOVE_SHELL_TEST_ENV}
    "UBSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/sanitizer/ubsan.supp")
if(PELLCOVE_SANITIZE)
  list(APPEND PELLCOVE_DESKTOP_TEST_ENV "PELLCOVE_TEST_SANITIZED=1")
endif()
set_tests_properties(shell_desktop_end_to_end PROPERTIES
  TIMEOUT 180 RUN_SERIAL TRUE ENVIRONMENT "${PELLCOVE_DESKTOP_TEST_ENV}")

# The same program on GNOME's compositor as a headless Wayland server with no
# X at all, in a private session of its own: the windows' application id, a
# second launch through the desktop entry taking the focus, no GTK complaint
# at start; and the shell's picker title and a clipboard write the compositor
# refuses, in the real engine.
add_test(NAME shell_wayland_end_to_end
  COMMAND env -u PELLCOVE_IN_SESSION ${PROJECT_SOURCE_DIR}/tools/with-session.sh --wayland
          /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/shell/wayland_test.py $<TARGET_FILE:pellcove-desktop>
          ${PROJECT_SOURCE_DIR}/config/linux/com.pellcove.desktop.desktop)
set_tests_properties(shell_wayland_end_to_end PROPERTIES
  TIMEOUT 240 ENVIRONMENT "${PELLCOVE_DESKTOP_TEST_ENV}")
add_test(NAME shell_wayland_pages
  COMMAND env -u PELLCOVE_IN_SESSION ${PROJECT_SOURCE_DIR}/tools/with-session.sh --wayland
          $<TARGET_FILE:test_shell> --gtest_filter=*OnWayland*)
set_tests_properties(shell_wayland_pages PROPERTIES
  TIMEOUT 240 ENVIRONMENT "${PELLCOVE_SHELL_TEST_ENV}")

# A paired start with the login keyring locked, in a private session of its
# own: it locks that session's keyring and answers its unlock prompt on that
# session's display.
add_test(NAME shell_locked_keyring_end_to_end
  COMMAND env -u PELLCOVE_IN_SESSION ${PROJECT_SOURCE_DIR}/tools/with-session.sh
          /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/shell/locked_keyring_test.py
          $<TARGET_FILE:pellcove-desktop> $<TARGET_FILE:pellcove-local-service>)
set_tests_properties(shell_locked_keyring_end_to_end PROPERTIES
  TIMEOUT 240 ENVIRONMENT "${PELLCOVE_DESKTOP_TEST_ENV}")

# The install tree: program, desktop entry and icons in the standard places.
add_test(NAME shell_install_tree
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DVERSION=${PROJECT_VERSION}
          -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/install-tree-test
          -P ${CMAKE_CURRENT_SOURCE_DIR}/shell/install_tree_test.cmake)

# The whole program through its real pages, driven by WebKitWebDriver as a
# user would, against the local service's demo practice, in a private session
# of its own (a device token goes into its keyring) with a display of its own.
# Pictures of each screen stay in end-to-end/ under this folder. The sanitizer
# build leaves this road to the release build: there the program runs several
# times slower, the tray library cannot run without a watcher on the bus, and
# the driver's picture of a newly opened window fails; the same pages, views
# and commands are exercised there by test_shell's real-engine tests.
if(PELLCOVE_WEBDRIVER AND NOT PELLCOVE_SANITIZE)
  add_test(NAME shell_program_end_to_end
    COMMAND env -u PELLCOVE_IN_SESSION ${PROJECT_SOURCE_DIR}/tools/with-session.sh
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/shell/program_test.py
            $<TARGET_FILE:pellcove-desktop> $<TARGET_FILE:pellcove-local-service>
            ${CMAKE_CURRENT_BINARY_DIR}/end-to-end)
  set_tests_properties(shell_program_end_to_end PROPERTIES
    TIMEOUT 420 ENVIRONMENT "${PELLCOVE_SHELL_TEST_ENV}")
endif()

# The private session's display is its own even when the caller has one.
add_test(NAME shell_with_session_display
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/shell/with_session_test.py)
set_tests_properties(shell_with_session_display PROPERTIES TIMEOUT 120)

# On a machine with GNOME's gvfs, the private session ends with its command's
# exit status and leaves no daemon, mount or folder, nor anything in the
# caller's home.
add_test(NAME shell_with_session_leaves_nothing
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/shell/with_session_cleanup_test.py)
set_tests_properties(shell_with_session_leaves_nothing PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77)

# Leaving while a share the program reads has stopped answering: the tray's
# Quit and the session's signals, against a FUSE share of the tests' own.
add_test(NAME shell_hung_share_end_to_end
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/shell/hung_share_test.py
          $<TARGET_FILE:pellcove-desktop> $<TARGET_FILE:pellcove-test-share>)
set_tests_properties(shell_hung_share_end_to_end PROPERTIES
  TIMEOUT 300 RUN_SERIAL TRUE ENVIRONMENT "${PELLCOVE_DESKTOP_TEST_ENV}")
