kestru_bench(morvane_classify_bench
  SOURCES ../bench/morvane_classify_bench.cc
  DEPS kestru_morvane kestru_morvanesim)
