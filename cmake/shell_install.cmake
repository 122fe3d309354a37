# Read after shell.cmake (the parts are read in name order), which makes the
# program. `cmake --install` lays out the desktop's standard places:
#   bin/pellcove-desktop
#   share/applications/com.pellcove.desktop.desktop
#   share/icons/hicolor/<size>/apps/com.pellcove.desktop.png, and scalable/ as SVG
include(GNUInstallDirs)
install(TARGETS pellcove-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES config/linux/com.pellcove.desktop.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${PELLCOVE_ICON_THEME} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${PELLCOVE_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${PELLCOVE_ICON_NAME}.svg)
set(pellcove_icons ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps/${PELLCOVE_ICON_NAME}.svg)
foreach(size ${PELLCOVE_ICON_SIZES})
  list(APPEND pellcove_icons ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps/${PELLCOVE_ICON_NAME}.png)
endforeach()
pellcove_package_files(${CMAKE_INSTALL_BINDIR}/pellcove-desktop
                       ${CMAKE_INSTALL_DATADIR}/applications/com.pellcove.desktop.desktop ${pellcove_icons})
