# The printer tests install our backend and PPD into a private cupsd.
add_dependencies(test_printer pellcove-cups-backend)
target_compile_definitions(test_printer PRIVATE
  PELLCOVE_TEST_CUPS_BACKEND="$<TARGET_FILE:pellcove-cups-backend>"
  PELLCOVE_TEST_PPD="${PROJECT_SOURCE_DIR}/config/printer/pellcove.ppd")
