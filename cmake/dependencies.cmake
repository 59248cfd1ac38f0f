# Every outside library, found once. Targets below are the only names the
# rest of the build uses.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(date CONFIG QUIET)

pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)

# date/tz: Debian ships the time-zone part as a shared library.
if(TARGET date::date-tz)
  set(HALVIK_DATE_TZ date::date-tz)
else()
  find_library(DATE_TZ_LIB NAMES date-tz REQUIRED)
  add_library(halvik_date_tz INTERFACE)
  target_link_libraries(halvik_date_tz INTERFACE ${DATE_TZ_LIB})
  target_compile_definitions(halvik_date_tz INTERFACE USE_OS_TZDB=1)
  set(HALVIK_DATE_TZ halvik_date_tz)
endif()

if(HALVIK_GUI)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
endif()

if(HALVIK_TESTS)
  find_package(GTest REQUIRED)
endif()
if(HALVIK_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio and Beast are header-only libraries with a separate-compilation mode:
# their non-template parts (the scheduler, the reactor, error categories,
# Beast's parsers and tables) are compiled once here instead of in every unit
# that includes them. Every target that uses Boost links them through
# Boost::boost; the definitions are set for the whole build in the root
# CMakeLists.txt.
add_library(halvik_boost_separate STATIC
  ${CMAKE_CURRENT_LIST_DIR}/separate/asio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/separate/asio_ssl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/separate/beast.cpp)
target_include_directories(halvik_boost_separate SYSTEM PUBLIC ${Boost_INCLUDE_DIRS})
target_link_libraries(halvik_boost_separate PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
set_property(TARGET Boost::boost APPEND PROPERTY INTERFACE_LINK_LIBRARIES halvik_boost_separate)

