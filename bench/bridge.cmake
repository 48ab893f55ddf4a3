kestru_bench(bridge_bench
  SOURCES ../bench/bridge_bench.cc
  DEPS kestru_bridge kestru_ctx)
