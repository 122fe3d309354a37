# The core sources and the generated CA roots checked with clang
# (tests/portability); clang is installed by tools/install-deps.sh.
find_program(PELLCOVE_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14 REQUIRED)
add_test(NAME clang_reads_core_sources
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/portability/clang_syntax_test.py
          ${PELLCOVE_CLANGXX} ${PROJECT_SOURCE_DIR} ${PELLCOVE_CA_ROOTS_CPP} -- ${PELLCOVE_WARNINGS})
set_tests_properties(clang_reads_core_sources PROPERTIES TIMEOUT 300)
