# The secret store's protection on Linux is libsodium's secretbox.
target_link_libraries(${HALVIK_TARGET} PUBLIC PkgConfig::SODIUM)
