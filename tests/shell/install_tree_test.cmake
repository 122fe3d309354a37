# cmake -DBUILD_DIR=... -DVERSION=... -DPREFIX=... -P install_tree_test.cmake
# `cmake --install` puts the program, its desktop entry and its icon at every
# theme size where a desktop looks for them, and the installed program answers
# --version.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()

set(entry ${PREFIX}/share/applications/com.pellcove.desktop.desktop)
foreach(file bin/pellcove-desktop share/icons/hicolor/scalable/apps/com.pellcove.desktop.svg)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "the install tree lacks ${file}")
  endif()
endforeach()

# Each PNG is as large as the folder it sits in says (width and height are
# the 4-byte numbers at offset 16 of the header).
foreach(size 16 22 24 32 48 64 128 256)
  set(png ${PREFIX}/share/icons/hicolor/${size}x${size}/apps/com.pellcove.desktop.png)
  if(NOT EXISTS ${png})
    message(FATAL_ERROR "the install tree lacks the ${size}x${size} icon")
  endif()
  file(READ ${png} header LIMIT 24 HEX)
  string(SUBSTRING "${header}" 0 16 signature)
  string(SUBSTRING "${header}" 32 8 width)
  string(SUBSTRING "${header}" 40 8 height)
  math(EXPR width "0x${width}")
  math(EXPR height "0x${height}")
  if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT width EQUAL size OR NOT height EQUAL size)
    message(FATAL_ERROR "${png} is not a ${size}x${size} PNG (${width}x${height})")
  endif()
endforeach()

# The entry starts the installed program and names the installed icon.
file(STRINGS ${entry} lines)
if(NOT "Exec=pellcove-desktop" IN_LIST lines OR NOT "Icon=com.pellcove.desktop" IN_LIST lines)
  message(FATAL_ERROR "the desktop entry does not name the program and its icon")
endif()
find_program(validate desktop-file-validate)
if(validate)
  execute_process(COMMAND ${validate} ${entry} RESULT_VARIABLE valid OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(NOT valid EQUAL 0 OR said)
    message(FATAL_ERROR "desktop-file-validate: ${said}")
  endif()
endif()

execute_process(COMMAND ${PREFIX}/bin/pellcove-desktop --version
                RESULT_VARIABLE exit_code OUTPUT_VARIABLE reported OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT exit_code EQUAL 0 OR NOT reported STREQUAL VERSION)
  message(FATAL_ERROR "--version gave \"${reported}\" (exit ${exit_code}), not ${VERSION}")
endif()
file(REMOVE_RECURSE ${PREFIX})
