# The libraries of the Windows build, found in the sysroot scripts/build-windows-deps assembles,
# under the same target names the Linux build gets from find_package, so the layers link the same
# names on both systems.
set(sysroot "${BREVANTO_WINDOWS_SYSROOT}")
if(NOT EXISTS "${sysroot}/versions.txt")
  message(FATAL_ERROR "No Windows libraries in ${sysroot}: run scripts/build-windows-deps first "
                      "(make test-windows and make windows run it).")
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# The header-only libraries, as Debian installs them. fmt and spdlog are used header-only here;
# Debian's spdlog headers already take fmt from outside.
foreach(t nlohmann_json::nlohmann_json tl::expected Boost::headers fmt::fmt spdlog::spdlog)
  add_library(${t} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${t} SYSTEM INTERFACE "${sysroot}/include")
endforeach()
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt Threads::Threads)
# Asio's sockets, for everything that uses Beast.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)

# Boost.URL has no Windows library here: its sources compile in one file of ours.
add_library(brevanto_boost_url STATIC "${CMAKE_CURRENT_LIST_DIR}/boost_url.cpp")
target_link_libraries(brevanto_boost_url PUBLIC Boost::headers)
add_library(Boost::url ALIAS brevanto_boost_url)
# find_package(Boost CONFIG) in the layers finds these through cmake/windows/BoostConfig.cmake.
set(Boost_DIR "${CMAKE_CURRENT_LIST_DIR}/windows" CACHE PATH "Boost's package folder" FORCE)

# SQLite from its amalgamation, with the settings of Debian's libsqlite3 that change what SQL
# means, so state.db behaves as on Linux.
add_library(brevanto_sqlite3 STATIC "${sysroot}/src/sqlite3/sqlite3.c")
target_include_directories(brevanto_sqlite3 SYSTEM PUBLIC "${sysroot}/include")
target_compile_definitions(brevanto_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_SECURE_DELETE SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_USE_URI=1
  SQLITE_MAX_VARIABLE_NUMBER=250000 SQLITE_MAX_SCHEMA_RETRY=25 SQLITE_ENABLE_UNLOCK_NOTIFY
  SQLITE_ENABLE_DBSTAT_VTAB SQLITE_OMIT_LOAD_EXTENSION)
set_target_properties(brevanto_sqlite3 PROPERTIES C_STANDARD 11)
target_compile_options(brevanto_sqlite3 PRIVATE -O2 -w)
add_library(SQLite::SQLite3 ALIAS brevanto_sqlite3)

# OpenSSL, static, for the relay's TLS and for libcrypto.
add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${sysroot}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${sysroot}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${sysroot}/lib/libssl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${sysroot}/include"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# libcurl with Schannel, static (its package file adds CURL_STATICLIB and the system libraries).
find_package(CURL REQUIRED CONFIG)
if(NOT TARGET CURL::libcurl)
  message(FATAL_ERROR "The sysroot's curl package defines no CURL::libcurl target.")
endif()

unset(sysroot)
