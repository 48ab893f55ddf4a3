kestru_bench(logcrypt_bench
  SOURCES ../bench/logcrypt_bench.cc
  DEPS kestru_logcrypt OpenSSL::Crypto)
