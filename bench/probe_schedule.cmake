kestru_bench(probe_schedule_bench
  SOURCES ../bench/probe_schedule_bench.cc
  DEPS kestru_nettest kestru_nettest_testnet)
