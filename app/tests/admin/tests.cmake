# The token and Discord lookup commands are tested against the fake Discord.
target_link_libraries(${HALVIK_TARGET} PRIVATE discord_fake)
