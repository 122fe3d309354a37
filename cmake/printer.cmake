# The Linux printer: a CUPS queue whose backend is ours, set up by a program
# run with administrator rights. The install tree carries both programs and
# the queue's PPD; the set-up program copies the backend into CUPS's folder of
# backends, which is where cupsd looks for it.
include(GNUInstallDirs)
find_package(Cups REQUIRED)

execute_process(COMMAND cups-config --serverbin
                OUTPUT_VARIABLE PELLCOVE_CUPS_SERVERBIN
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE cups_config_result)
if(NOT cups_config_result EQUAL 0 OR NOT PELLCOVE_CUPS_SERVERBIN)
  set(PELLCOVE_CUPS_SERVERBIN /usr/lib/cups)
endif()

# The one print folder of the machine: the set-up prepares it and names it in
# the queue, the backend writes where the queue says, the program looks there.
set(PELLCOVE_PRINT_FOLDER /var/lib/Pellcove/Print CACHE PATH
    "The folder every local user's print jobs land in")
if(NOT IS_ABSOLUTE "${PELLCOVE_PRINT_FOLDER}")
  message(FATAL_ERROR "PELLCOVE_PRINT_FOLDER must be an absolute path")
endif()

set(PELLCOVE_PRINTER_PROGRAMS ${CMAKE_INSTALL_LIBEXECDIR}/pellcove)
set(PELLCOVE_PRINTER_DATA ${CMAKE_INSTALL_DATADIR}/pellcove)
# Where a system install puts the set-up program (named by the polkit action).
set(PELLCOVE_PRINTER_HELPER ${CMAKE_INSTALL_FULL_LIBEXECDIR}/pellcove/pellcove-printer-setup)
# The programs find each other relative to their own files, so that any copy
# of the install tree (a prefix, a per-user versions folder) works as a whole.
file(RELATIVE_PATH PELLCOVE_PROGRAMS_FROM_BIN ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBEXECDIR}/pellcove)
file(RELATIVE_PATH PELLCOVE_DATA_FROM_PROGRAMS ${CMAKE_INSTALL_FULL_LIBEXECDIR}/pellcove
     ${CMAKE_INSTALL_FULL_DATADIR}/pellcove)
target_link_libraries(pellcove_core PUBLIC Cups::Cups)
target_compile_definitions(pellcove_core PRIVATE
  PELLCOVE_PRINT_FOLDER="${PELLCOVE_PRINT_FOLDER}"
  PELLCOVE_PROGRAMS_FROM_BIN="${PELLCOVE_PROGRAMS_FROM_BIN}"
  PELLCOVE_DATA_FROM_PROGRAMS="${PELLCOVE_DATA_FROM_PROGRAMS}"
  PELLCOVE_CUPS_BACKEND_FOLDER="${PELLCOVE_CUPS_SERVERBIN}/backend")

foreach(program cups-backend printer-setup)
  string(REPLACE "-" "_" source ${program})
  add_executable(pellcove-${program} src/printer/programs/${source}.cpp)
  target_link_libraries(pellcove-${program} PRIVATE pellcove_core)
  # Both run outside the desktop (the backend as CUPS's user, the set-up as
  # root): only the libraries they use are loaded.
  target_link_options(pellcove-${program} PRIVATE LINKER:--as-needed)
  target_compile_options(pellcove-${program} PRIVATE ${PELLCOVE_WARNINGS})
endforeach()

# In the build tree the programs sit beside the desktop program, and the PPD
# beside them.
configure_file(config/printer/pellcove.ppd ${CMAKE_BINARY_DIR}/pellcove.ppd COPYONLY)

install(TARGETS pellcove-cups-backend pellcove-printer-setup
        RUNTIME DESTINATION ${PELLCOVE_PRINTER_PROGRAMS})
install(FILES config/printer/pellcove.ppd DESTINATION ${PELLCOVE_PRINTER_DATA})
pellcove_package_files(${PELLCOVE_PRINTER_PROGRAMS}/pellcove-cups-backend
                       ${PELLCOVE_PRINTER_PROGRAMS}/pellcove-printer-setup ${PELLCOVE_PRINTER_DATA}/pellcove.ppd)

# pkexec's prompt names the printer instead of the program's path. polkit
# reads actions only from /usr/share/polkit-1/actions: with another prefix
# the prompt is pkexec's general one.
configure_file(config/printer/com.pellcove.desktop.printer-setup.policy.in
               generated/com.pellcove.desktop.printer-setup.policy @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/generated/com.pellcove.desktop.printer-setup.policy
        DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)
pellcove_package_files(${CMAKE_INSTALL_DATADIR}/polkit-1/actions/com.pellcove.desktop.printer-setup.policy)
