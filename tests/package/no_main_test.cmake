# cmake -DNM=<nm> -DLIBRARY=<libpellcove_core.a> -P no_main_test.cmake
# The core library defines no `main`: a program linked against it without one
# of its own (the benchmarks, on Google Benchmark's) would otherwise get one
# of the printer programs' and run that program instead.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
if(symbols MATCHES "\n[0-9a-f]+ T main\n")
  message(FATAL_ERROR "${LIBRARY} defines main")
endif()
