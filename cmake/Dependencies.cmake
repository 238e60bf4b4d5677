# Imported targets for the Debian packages the project builds against.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(ZLIB REQUIRED)
# libcrypto: SHA-1 of the packs a temporary view writes.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
# Header-only: the daemon's HTTP server runs on Asio.
find_package(Boost 1.74 REQUIRED)

pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# The Debian library is built with these definitions; compiling without them breaks its ABI.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
