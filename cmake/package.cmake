# The Debian package, for administrators who deploy the program system-wide:
# `cpack -G DEB` in a build folder packs what `cmake --install` lays out, with
# the package's prefix equal to the build's (tools/release.sh configures its
# build for /usr, so that the paths built into the programs and the polkit
# action name where the package puts them). A program installed this way is
# updated by the package manager: the updater only ever replaces a program
# that runs from the per-user versions tree.
set(CPACK_GENERATOR DEB)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME pellcove-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Pellcove)
set(CPACK_PACKAGE_CONTACT "Pellcove <support@pellcove.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "scans and printed PDFs to the Pellcove document service")
set(CPACK_PACKAGE_DESCRIPTION
    "Pellcove Desktop is the workstation companion of the Pellcove cloud document
service for accounting practices. It lives in the tray and sends every scan
saved into a watched folder, and every document printed to its \"Pellcove\"
printer, to the right client of the practice; it shows a client's binder for
review and hands tax packages off to TaxCycle folders, in English and French.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://www.pellcove.com)
# The libraries the programs link against, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The virtual printer needs CUPS with its PDF filters, and pkexec for its
# administrator step; the desktop's automatic proxy setting needs libproxy's
# script runner. The rest of the program works without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups-daemon, cups-filters, pkexec, libproxy1-plugin-webkit")

# What a Debian package carries beside the program: its copyright and its
# changelog. They belong to the package only, so they are added while CPack
# stages the install tree, not by `cmake --install`.
set(PELLCOVE_PACKAGE_DOC ${CMAKE_CURRENT_BINARY_DIR}/package/doc)
file(MAKE_DIRECTORY ${PELLCOVE_PACKAGE_DOC})
configure_file(config/debian/copyright ${PELLCOVE_PACKAGE_DOC}/copyright COPYONLY)
# string(TIMESTAMP) takes SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP PELLCOVE_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(CONFIGURE OUTPUT ${PELLCOVE_PACKAGE_DOC}/changelog
     CONTENT "pellcove-desktop (@PROJECT_VERSION@) stable; urgency=medium

  * Pellcove Desktop @PROJECT_VERSION@.

 -- @CPACK_PACKAGE_CONTACT@  @PELLCOVE_PACKAGE_DATE@
" @ONLY)
set(PELLCOVE_PACKAGE_DOC_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/package/add_doc.cmake)
file(CONFIGURE OUTPUT ${PELLCOVE_PACKAGE_DOC_SCRIPT}
     CONTENT [[
# CPack stages the package under DESTDIR; a package's documents lie under
# /usr/share/doc whatever its prefix.
set(doc "$ENV{DESTDIR}/usr/share/doc/@CPACK_PACKAGE_NAME@")
file(MAKE_DIRECTORY "${doc}")
file(COPY "@PELLCOVE_PACKAGE_DOC@/copyright" DESTINATION "${doc}")
execute_process(COMMAND gzip -9 -n -c "@PELLCOVE_PACKAGE_DOC@/changelog"
                OUTPUT_FILE "${doc}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
]] @ONLY)
set(CPACK_INSTALL_SCRIPTS ${PELLCOVE_PACKAGE_DOC_SCRIPT})

# The per-user installer puts an unpacked package into the user's versions
# tree; a program the package manager put under /usr is its to update, so the
# package carries every part of the install but that one: cmake/updates.cmake
# installs it as the component "installer", everything else is CMake's
# default component, the one CPack installs.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};${PROJECT_NAME};Unspecified;/")

# The printer's set-up puts root's copy of our backend into CUPS's folder,
# adds the queue and makes the print folder: none of them is a file of the
# package, so its maintainer scripts look after them (postinst: root's copy
# of the backend, when there is one, becomes the package's at every install
# or upgrade; prerm: the queue goes, through the set-up program while it is
# still there; postrm: the backend, and on purge the print folder). They name
# the programs where the package puts them, for the prefix cpack packs for,
# so they are written when cpack runs, by a file written once every part of
# the build has set its places.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/package/cpack_project.cmake)
function(pellcove_write_package_scripts_config)
  get_filename_component(PELLCOVE_PRINT_FOLDER_PARENT "${PELLCOVE_PRINT_FOLDER}" DIRECTORY)
  # The backend's name in CUPS (kCupsBackendName).
  set(PELLCOVE_BACKEND_FOLDER "${PELLCOVE_CUPS_SERVERBIN}/backend")
  set(PELLCOVE_BACKEND_FILE "${PELLCOVE_BACKEND_FOLDER}/pellcove")
  file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT [[
if(CPACK_GENERATOR STREQUAL "DEB")
  set(PELLCOVE_SETUP_PROGRAM "${CPACK_PACKAGING_INSTALL_PREFIX}/@PELLCOVE_PRINTER_PROGRAMS@/pellcove-printer-setup")
  set(PELLCOVE_PACKAGE_BACKEND "${CPACK_PACKAGING_INSTALL_PREFIX}/@PELLCOVE_PRINTER_PROGRAMS@/pellcove-cups-backend")
  set(PELLCOVE_BACKEND_FOLDER "@PELLCOVE_BACKEND_FOLDER@")
  set(PELLCOVE_BACKEND_FILE "@PELLCOVE_BACKEND_FILE@")
  set(PELLCOVE_PRINT_FOLDER "@PELLCOVE_PRINT_FOLDER@")
  set(PELLCOVE_PRINT_FOLDER_PARENT "@PELLCOVE_PRINT_FOLDER_PARENT@")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
  foreach(script postinst prerm postrm)
    set(written "${CPACK_PACKAGE_DIRECTORY}/debian-scripts/${script}")
    configure_file("@PROJECT_SOURCE_DIR@/config/debian/${script}.in" "${written}" @ONLY)
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${written}")
  endforeach()
endif()
]] @ONLY)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL pellcove_write_package_scripts_config)

include(CPack)
