kestru_bench(csjson_bench
  SOURCES ../bench/csjson_bench.cc
  DEPS kestru_csjson kestru_controllergrpc protobuf::libprotobuf)
