# The engine's web API is reached through libcurl.
target_link_libraries(${HALVIK_TARGET} PUBLIC CURL::libcurl)
