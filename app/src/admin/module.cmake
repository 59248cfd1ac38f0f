# The history browser reads the voice worker's SQLite database.
target_link_libraries(${HALVIK_TARGET} PUBLIC SQLite::SQLite3)
