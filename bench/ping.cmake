kestru_bench(ping_bench
  SOURCES ../bench/ping_bench.cc
  DEPS kestru_nettest kestru_nettest_testnet)
