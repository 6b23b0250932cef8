# The web library that serves the simulators and the test servers
# (cpp-httplib), built here with the project's own flags, sanitizers included,
# rather than linked as the distribution's prebuilt shared object: a
# ThreadSanitizer build then sees the library's own synchronisation, and a race
# in one of our route handlers is reported like any other.
#
# scripts/fetch-httplib.sh (run by scripts/install-deps.sh) puts the library's
# header-only form, from the Debian source package of the version Debian ships,
# in a cache folder; here the package's own split.py writes its declarations
# (the same header the distribution installs) and its implementation into the
# build folder, and the implementation becomes the static library
# `cpp_httplib`, compiled with the features the distribution's build enables.

execute_process(
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch-httplib.sh" --print-dir
  OUTPUT_VARIABLE _httplib_default_dir OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
set(OMBRIK_HTTPLIB_DIR "${_httplib_default_dir}" CACHE PATH
  "Folder holding cpp-httplib's header-only httplib.h and split.py (scripts/fetch-httplib.sh)")
if(NOT EXISTS "${OMBRIK_HTTPLIB_DIR}/httplib.h" OR NOT EXISTS "${OMBRIK_HTTPLIB_DIR}/split.py")
  message(FATAL_ERROR "cpp-httplib's header-only form is not in ${OMBRIK_HTTPLIB_DIR}: "
    "run scripts/install-deps.sh (or scripts/fetch-httplib.sh) first")
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlicommon libbrotlidec libbrotlienc)

# Split at configure time, so the header is there before anything that
# includes it is compiled; a new header-only file configures again.
set(_httplib_out "${CMAKE_BINARY_DIR}/cpp-httplib")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${OMBRIK_HTTPLIB_DIR}/httplib.h" "${OMBRIK_HTTPLIB_DIR}/split.py")
execute_process(
  COMMAND "${Python3_EXECUTABLE}" "${OMBRIK_HTTPLIB_DIR}/split.py" --out "${_httplib_out}"
  OUTPUT_QUIET
  COMMAND_ERROR_IS_FATAL ANY)

add_library(cpp_httplib STATIC "${_httplib_out}/httplib.cc")
target_include_directories(cpp_httplib SYSTEM PUBLIC "${_httplib_out}")
# The distribution's build: TLS, gzip and Brotli bodies, poll() in place of
# select(). The features change the header's declarations, so its users see
# them too.
target_compile_definitions(cpp_httplib PUBLIC
  CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT CPPHTTPLIB_USE_POLL)
# Its warnings are not ours to fix.
target_compile_options(cpp_httplib PRIVATE -w)
target_link_libraries(cpp_httplib PUBLIC
  OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB PkgConfig::BROTLI Threads::Threads)
