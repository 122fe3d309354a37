# The program's icon, drawn once as SVG and rendered at the usual theme sizes
# when the program is built. The 256-pixel rendering is also built into the
# program: its windows, tray icon and notifications show it.
find_program(PELLCOVE_RSVG_CONVERT rsvg-convert REQUIRED)

set(PELLCOVE_ICON_NAME com.pellcove.desktop)
set(PELLCOVE_ICON_SVG ${CMAKE_CURRENT_SOURCE_DIR}/config/icons/pellcove-desktop.svg)
set(PELLCOVE_ICON_THEME ${CMAKE_CURRENT_BINARY_DIR}/icons/hicolor)
set(PELLCOVE_ICON_SIZES 16 22 24 32 48 64 128 256)
set(PELLCOVE_ICON_FILES)
foreach(size ${PELLCOVE_ICON_SIZES})
  set(folder ${PELLCOVE_ICON_THEME}/${size}x${size}/apps)
  add_custom_command(OUTPUT ${folder}/${PELLCOVE_ICON_NAME}.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${PELLCOVE_RSVG_CONVERT} --width=${size} --height=${size}
            --output=${folder}/${PELLCOVE_ICON_NAME}.png ${PELLCOVE_ICON_SVG}
    DEPENDS ${PELLCOVE_ICON_SVG}
    COMMENT "Rendering the ${size}x${size} icon"
    VERBATIM)
  list(APPEND PELLCOVE_ICON_FILES ${folder}/${PELLCOVE_ICON_NAME}.png)
endforeach()
add_custom_target(pellcove_icons ALL DEPENDS ${PELLCOVE_ICON_FILES})
set(PELLCOVE_BUNDLED_ICON ${PELLCOVE_ICON_THEME}/256x256/apps/${PELLCOVE_ICON_NAME}.png)
