kestru_bench(adapters_bench
  SOURCES ../bench/adapters_bench.cc
  DEPS kestru_adapters kestru_nettest_testnet)
