if(TARGET morvane-host)
  kestru_bench(morvane_live_bench
    SOURCES ../bench/morvane_live_bench.cc
    DEPS kestru_nettest_testnet kestru_fdio)
  add_dependencies(morvane_live_bench morvane-host morvane-relay morvane-live-peer)
  target_compile_definitions(morvane_live_bench PRIVATE
    MORVANE_HOST_PATH="$<TARGET_FILE:morvane-host>"
    MORVANE_RELAY_PATH="$<TARGET_FILE:morvane-relay>"
    MORVANE_PEER_PATH="$<TARGET_FILE:morvane-live-peer>")
endif()
