# Every test program may start the local stand-in of the service in-process
# (tools/local-service/local_service.hpp).
target_link_libraries(pellcove_test_support PUBLIC pellcove_local_service)

# The device token store against a real Secret Service. Each run gets a
# private session bus with a fresh gnome-keyring of its own, so that these
# tests neither see nor disturb any other keyring; the locked-keyring cases
# run in a session of their own because they lock that keyring and answer
# its prompts on that session's display.
add_executable(test_api_keyring ${CMAKE_CURRENT_SOURCE_DIR}/api/keyring/secret_service_store_test.cpp)
target_link_libraries(test_api_keyring PRIVATE pellcove_test_support GTest::gtest_main)
target_compile_options(test_api_keyring PRIVATE ${PELLCOVE_WARNINGS})
target_compile_definitions(test_api_keyring PRIVATE
  PELLCOVE_ANSWER_PROMPT="${CMAKE_CURRENT_SOURCE_DIR}/support/answer_unlock_prompt.sh")
set(PELLCOVE_PRIVATE_SESSION env -u PELLCOVE_IN_SESSION ${PROJECT_SOURCE_DIR}/tools/with-session.sh)
add_test(NAME api_keyring
         COMMAND ${PELLCOVE_PRIVATE_SESSION} $<TARGET_FILE:test_api_keyring>
                 --gtest_filter=-LockedKeyring.*:SilentKeyring.*)
add_test(NAME api_keyring_locked
         COMMAND ${PELLCOVE_PRIVATE_SESSION} $<TARGET_FILE:test_api_keyring>
                 --gtest_filter=LockedKeyring.IsReadAsLockedAndLeftAsItIs)
add_test(NAME api_keyring_daemon_restart
         COMMAND ${PELLCOVE_PRIVATE_SESSION} $<TARGET_FILE:test_api_keyring>
                 --gtest_filter=LockedKeyring.ADaemonThatRestartedIsReadAsLockedAndUnlocked)
add_test(NAME api_keyring_unlock_prompt
         COMMAND ${PELLCOVE_PRIVATE_SESSION} $<TARGET_FILE:test_api_keyring>
                 --gtest_filter=LockedKeyring.AskingShowsTheDesktopsPromptAndTheAnswerDecides)
add_test(NAME api_keyring_silent
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/api/keyring/with_silent_secret_service.sh
                 $<TARGET_FILE:test_api_keyring> --gtest_filter=SilentKeyring.*)
set_tests_properties(api_keyring api_keyring_locked api_keyring_daemon_restart api_keyring_unlock_prompt
                     api_keyring_silent
                     PROPERTIES TIMEOUT 120)
# libsecret keeps a little of every unlock prompt it shows; the leak check
# needs whole call stacks to tell that apart (tests/sanitizer/lsan.supp).
set_tests_properties(api_keyring_daemon_restart api_keyring_unlock_prompt PROPERTIES ENVIRONMENT
  "ASAN_OPTIONS=fast_unwind_on_malloc=0;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/sanitizer/lsan.supp")

# The TLS tests compare the program's roots with the bundle it was built from.
target_compile_definitions(test_api PRIVATE PELLCOVE_CA_BUNDLE_FILE="${PELLCOVE_CA_BUNDLE}")
