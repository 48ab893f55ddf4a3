kestru_bench(usage_bench
  SOURCES ../bench/usage_bench.cc
  DEPS kestru_nettrace kestru_fdio Threads::Threads)
