# The voice connection tests run the bot against the voice driver's loopback server.
target_link_libraries(${HALVIK_TARGET} PRIVATE discord_fake_voice)
# Each test file keeps its own channel, frame and helper names (kChannel,
# opus, expect_audio): compiled one file at a time.
set_target_properties(${HALVIK_TARGET} PROPERTIES UNITY_BUILD OFF)
