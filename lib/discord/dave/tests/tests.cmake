# The voice connection tests run the bot against the voice driver's loopback server.
target_link_libraries(${HALVIK_TARGET} PRIVATE discord_fake_voice)
