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
# administrator step; the rest of the program works without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups-daemon, cups-filters, pkexec")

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

include(CPack)
