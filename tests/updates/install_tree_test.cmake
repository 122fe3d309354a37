# cmake -DBUILD_DIR=... -DVERSION=... -DPREFIX=... -P install_tree_test.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
foreach(file bin/pellcove-desktop share/applications/com.pellcove.desktop.desktop
             share/icons/hicolor/64x64/apps/com.pellcove.desktop.png)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "the install tree lacks ${file}")
  endif()
endforeach()
execute_process(COMMAND ${PREFIX}/bin/pellcove-desktop --version
                RESULT_VARIABLE exit_code OUTPUT_VARIABLE reported OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT exit_code EQUAL 0 OR NOT reported STREQUAL VERSION)
  message(FATAL_ERROR "--version gave \"${reported}\" (exit ${exit_code}), not ${VERSION}")
endif()
file(REMOVE_RECURSE ${PREFIX})
