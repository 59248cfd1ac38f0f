# The channel sync talks to Discord's REST API over its own HTTPS client.
target_link_libraries(${HALVIK_TARGET} PUBLIC CURL::libcurl)
