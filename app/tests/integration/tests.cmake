# The peers: the fake Discord (gateway and REST), the fake voice server and,
# for end-to-end encryption, the DAVE side of the voice gateway with a davey
# peer under Node (lib/discord's own test helpers). The fake voice worker is
# a program of its own.
set(dave_tests ${PROJECT_SOURCE_DIR}/lib/discord/dave/tests)
target_sources(${HALVIK_TARGET} PRIVATE ${dave_tests}/fake_gateway.cpp ${dave_tests}/node_peer.cpp)
target_include_directories(${HALVIK_TARGET} PRIVATE ${dave_tests})
target_link_libraries(${HALVIK_TARGET} PRIVATE discord_fake discord_fake_voice discord_dave)
add_dependencies(${HALVIK_TARGET} fake_voice_worker)
# Whole runs of the services: the fake engine, and the UI bridge run from
# outside; the first run, with the installer's stand-in programs and its
# loopback release host.
add_dependencies(${HALVIK_TARGET} fake_engine halvik-ui-bridge fake_runtime_tool fake_download_server)
