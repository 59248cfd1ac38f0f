# The window libraries keep some allocations until exit.
set(HALVIK_TEST_ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp:print_suppressions=0")
# The font check asks fontconfig directly.
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
target_link_libraries(${HALVIK_TARGET} PRIVATE PkgConfig::FONTCONFIG)
# The first run in the window: the fake Discord, and the loopback release
# host with the installer's stand-in programs.
target_link_libraries(${HALVIK_TARGET} PRIVATE discord_fake)
add_dependencies(${HALVIK_TARGET} fake_engine fake_runtime_tool fake_download_server)
# The first-run window test compares its dashboard with the browser walk's
# photograph, which that walk takes: in a whole run it goes first.
set(HALVIK_TEST_DEPENDS ui_first_run)
