# The install tree carries the printer's two programs, the queue's PPD and the
# polkit action whose prompt names the set-up program where it is installed.
# Run as: cmake -DBUILD=<build> -DOUT=<scratch> -DHELPER=<helper> -DDATA=<data folder> -P install_tree.cmake
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${OUT} ${CMAKE_COMMAND} --install ${BUILD}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(programs ${HELPER} DIRECTORY)
set(action_file ${DATA}/polkit-1/actions/com.pellcove.desktop.printer-setup.policy)
foreach(expected ${HELPER} ${programs}/pellcove-cups-backend ${DATA}/pellcove/pellcove.ppd
                 ${action_file})
  if(NOT EXISTS ${OUT}${expected})
    message(FATAL_ERROR "the install tree lacks ${expected}")
  endif()
endforeach()
file(READ ${OUT}${action_file} action)
string(FIND "${action}" ">${HELPER}</annotate>" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the polkit action does not name ${HELPER}")
endif()
file(REMOVE_RECURSE ${OUT})
