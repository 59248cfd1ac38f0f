# The join tests fetch channels from the fake Discord's REST API on loopback.
target_link_libraries(${HALVIK_TARGET} PRIVATE discord_fake)
