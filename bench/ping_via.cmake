kestru_bench(ping_via_bench
  SOURCES ../bench/ping_via_bench.cc
  DEPS kestru_nettest kestru_pingd_server)
