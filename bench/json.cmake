kestru_bench(json_bench
  SOURCES ../bench/json_bench.cc
  DEPS kestru_json nlohmann_json::nlohmann_json)
