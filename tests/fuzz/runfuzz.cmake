# Runs one fuzz target for a bounded time over a fresh copy of its seed
# corpus: cmake -DFUZZER=<binary> -DCORPUS=<seeds> -DWORK=<dir> -DSECONDS=<n>
#   -P runfuzz.cmake
# A crash, a sanitizer report, a hang past 10 s on one input or more than
# 2 GB of memory fails the test; the input that did it is left in WORK.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
if(EXISTS ${CORPUS})
  file(GLOB seeds ${CORPUS}/*)
  if(seeds)
    file(COPY ${seeds} DESTINATION ${WORK}/corpus)
  endif()
endif()
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
    -artifact_prefix=${WORK}/ -print_final_stats=1 ${WORK}/corpus
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(GLOB found ${WORK}/crash-* ${WORK}/leak-* ${WORK}/timeout-* ${WORK}/oom-*)
  message(FATAL_ERROR "fuzzing failed (${result}); input kept: ${found}")
endif()
