# The package's installer: run from an unpacked package, it installs that
# package into the user's versions tree and the desktop's menu, or removes it
# again. It lies in the tree with the printer's programs, in a component of its
# own: the Debian package leaves it out (cmake/package.cmake).
include(GNUInstallDirs)
set(PELLCOVE_INSTALLER_FOLDER ${CMAKE_INSTALL_LIBEXECDIR}/pellcove)
add_executable(pellcove-install src/updates/programs/installer.cpp)
target_link_libraries(pellcove-install PRIVATE pellcove_core)
target_link_options(pellcove-install PRIVATE LINKER:--as-needed)
target_compile_options(pellcove-install PRIVATE ${PELLCOVE_WARNINGS})
target_compile_definitions(pellcove-install PRIVATE PELLCOVE_INSTALLER_FOLDER="${PELLCOVE_INSTALLER_FOLDER}")
install(TARGETS pellcove-install RUNTIME DESTINATION ${PELLCOVE_INSTALLER_FOLDER}
        COMPONENT installer)
pellcove_package_files(${PELLCOVE_INSTALLER_FOLDER}/pellcove-install)
