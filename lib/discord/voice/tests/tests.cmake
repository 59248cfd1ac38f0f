target_link_libraries(${HALVIK_TARGET} PRIVATE discord_fake_voice)
# Each test file keeps helper names of its own: compiled one file at a time.
set_target_properties(${HALVIK_TARGET} PROPERTIES UNITY_BUILD OFF)
