# Log export writes zip files.
target_link_libraries(${HALVIK_TARGET} PUBLIC PkgConfig::LIBZIP)
