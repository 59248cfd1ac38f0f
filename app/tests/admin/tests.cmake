# The token and Discord lookup commands are tested against the fake Discord.
target_link_libraries(${HALVIK_TARGET} PRIVATE discord_fake)
# The UI bridge's tests start the real program.
add_dependencies(${HALVIK_TARGET} halvik-ui-bridge)
