# The program against the clocks of the machine it runs on: a preloaded
# clock_gettime moves its wall clock and boot-time clock while it runs (the
# system time set back, a sleep), against the local service, in a private
# session of its own (a device token goes into its keyring).
add_library(pellcove_test_shifted_clock MODULE ${CMAKE_CURRENT_SOURCE_DIR}/clock/shifted_clock.cpp)
target_compile_options(pellcove_test_shifted_clock PRIVATE ${PELLCOVE_WARNINGS})
target_link_libraries(pellcove_test_shifted_clock PRIVATE ${CMAKE_DL_LIBS})
# A sanitizer's runtime must come first of all libraries: this one is left
# to the build without it.
if(NOT PELLCOVE_SANITIZE)
  add_test(NAME clock_program_end_to_end
    COMMAND env -u PELLCOVE_IN_SESSION ${PROJECT_SOURCE_DIR}/tools/with-session.sh
            /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/clock/clock_test.py
            $<TARGET_FILE:pellcove-desktop> $<TARGET_FILE:pellcove-local-service>
            $<TARGET_FILE:pellcove_test_shifted_clock> ${CMAKE_CURRENT_BINARY_DIR}/clock-end-to-end)
  set_tests_properties(clock_program_end_to_end PROPERTIES TIMEOUT 420)
endif()
