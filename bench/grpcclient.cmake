kestru_bench(grpcclient_bench
  SOURCES ../bench/grpcclient_bench.cc
  DEPS kestru_grpcclient kestru_controllergrpc kestru_fdio gRPC::grpc++)
# The development controller is the peer of both calls.
add_dependencies(grpcclient_bench lqnc)
target_compile_definitions(grpcclient_bench PRIVATE LQNC_BINARY="$<TARGET_FILE:lqnc>")
