target_link_libraries(${HALVIK_TARGET} PRIVATE discord_fake_voice)
