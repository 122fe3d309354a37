# Read after shell.cmake (the parts are read in name order), which makes the program.
# The install tree an update package is made from (tools/release.sh packs it):
#   bin/pellcove-desktop
#   share/applications/com.pellcove.desktop.desktop
#   share/icons/hicolor/64x64/apps/com.pellcove.desktop.png
# The updater runs the new tree's bin/pellcove-desktop --version before it
# switches to it, so the program must stay at that place in the tree.
install(TARGETS pellcove-desktop RUNTIME DESTINATION bin)
install(FILES config/linux/com.pellcove.desktop.desktop DESTINATION share/applications)
install(FILES config/icons/icon.png DESTINATION share/icons/hicolor/64x64/apps
        RENAME com.pellcove.desktop.png)
