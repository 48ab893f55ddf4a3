# Runs a benchmark with a filter that leaves out a figure its verdict needs
# and checks that it fails (exit status 2) and says which figure is missing.
#   cmake -DBENCH=<binary> -DFILTER=<regex> -P ExpectUnmeasured.cmake
execute_process(
  COMMAND ${BENCH} --benchmark_filter=${FILTER} --benchmark_min_time=0.01
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 2 OR NOT output MATCHES "NOT MEASURED")
  message(FATAL_ERROR "${BENCH} with --benchmark_filter=${FILTER}: exit status ${status}, "
                      "expected 2 and a NOT MEASURED line\n${output}")
endif()
