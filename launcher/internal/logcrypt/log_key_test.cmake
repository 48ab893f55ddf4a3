# Runs the key choice alone (cmake -P) with -DKEY=... -DREQUIRE=... and
# prints which key it took.
include("${CMAKE_CURRENT_LIST_DIR}/log_key.cmake")
kestru_log_key(KEY "${KEY}" BASE_DIR "${CMAKE_CURRENT_LIST_DIR}"
  DEVELOPMENT_KEY "${CMAKE_CURRENT_LIST_DIR}/dev_public_key.xml" REQUIRE "${REQUIRE}"
  OUT_FILE file OUT_XML xml OUT_IS_DEVELOPMENT is_development)
if(is_development)
  message(STATUS "log key: development")
else()
  message(STATUS "log key: own")
endif()
