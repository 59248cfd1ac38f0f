# The secret store's protection on Linux is libsodium's secretbox.
target_link_libraries(${HALVIK_TARGET} PUBLIC PkgConfig::SODIUM)
# The desktop (X11 with RandR and shared-memory images) and JPEG encoding.
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xrandr xext)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
target_link_libraries(${HALVIK_TARGET} PUBLIC PkgConfig::X11LIBS PkgConfig::TURBOJPEG)
