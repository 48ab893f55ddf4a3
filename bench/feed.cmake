kestru_bench(feed_bench
  SOURCES ../bench/feed_bench.cc
  DEPS kestru_feedcontroller kestru_feed)
