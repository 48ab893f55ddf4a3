kestru_bench(webview_bench
  SOURCES ../bench/webview_bench.cc
  DEPS kestru_webview kestru_win kestru_win_testing kestru_bridge kestru_fdio
       nlohmann_json::nlohmann_json)
