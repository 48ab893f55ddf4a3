kestru_bench(udp_echo_bench
  SOURCES ../bench/udp_echo_bench.cc
  DEPS kestru_nettest)
