# cmake -DSOURCE=<source folder> -DSCRATCH=<scratch folder> -P partial_install_test.cmake
# `cmake --install` from a build folder where only some targets were built
# copies nothing and says what to build: first where only the program, the
# local service and the icon built into the program are there (what ./run.sh
# used to build), then where every program is there but most icon sizes are
# not (which once installed a partial set of icons without a word).
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${SCRATCH})
set(build ${SCRATCH}/build)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${build} -DPELLCOVE_TESTS=OFF
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

# Stands in for a built file: the install only copies it.
function(pretend_built)
  foreach(file ${ARGN})
    get_filename_component(folder ${build}/${file} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(WRITE ${build}/${file} "built\n")
  endforeach()
endfunction()

function(expect_nothing_installed case expected_missing)
  set(prefix ${SCRATCH}/prefix-${case})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${build} --prefix ${prefix}
                  RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(status EQUAL 0)
    message(FATAL_ERROR "${case}: the install succeeded from a partial build:\n${said}")
  endif()
  string(FIND "${said}" "cmake --build ${build}" names_the_build)
  string(FIND "${said}" "${expected_missing}" names_the_file)
  if(names_the_build EQUAL -1 OR names_the_file EQUAL -1)
    message(FATAL_ERROR "${case}: the install does not say what to build, or what is missing:\n${said}")
  endif()
  file(GLOB_RECURSE installed LIST_DIRECTORIES false ${prefix}/*)
  if(installed)
    message(FATAL_ERROR "${case}: a failed install left ${installed}")
  endif()
endfunction()

set(bundled_icon icons/hicolor/256x256/apps/com.pellcove.desktop.png)
pretend_built(pellcove-desktop pellcove-local-service pellcove_generate_context ${bundled_icon})
expect_nothing_installed(program-only pellcove-cups-backend)

pretend_built(pellcove-cups-backend pellcove-printer-setup)
expect_nothing_installed(one-icon-size 16x16/apps/com.pellcove.desktop.png)

file(REMOVE_RECURSE ${SCRATCH})
