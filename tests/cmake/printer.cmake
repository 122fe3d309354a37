# The printer tests install our backend and PPD into a private cupsd, and
# check what the set-up program accepts.
add_dependencies(test_printer pellcove-cups-backend pellcove-printer-setup)
target_compile_definitions(test_printer PRIVATE
  PELLCOVE_TEST_SETUP_PROGRAM="$<TARGET_FILE:pellcove-printer-setup>"
  PELLCOVE_TEST_DESKTOP_PROGRAM="$<TARGET_FILE:pellcove-desktop>"
  PELLCOVE_TEST_CUPS_BACKEND="$<TARGET_FILE:pellcove-cups-backend>"
  PELLCOVE_TEST_PPD="${PROJECT_SOURCE_DIR}/config/printer/pellcove.ppd")

add_test(NAME printer_install_tree
         COMMAND ${CMAKE_COMMAND} -DBUILD=${PROJECT_BINARY_DIR}
                 -DOUT=${CMAKE_CURRENT_BINARY_DIR}/install-tree-check
                 -DHELPER=${PELLCOVE_PRINTER_HELPER}
                 -DDATA=${CMAKE_INSTALL_FULL_DATADIR}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/printer/install_tree.cmake)
