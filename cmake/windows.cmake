# The Windows build's dependencies. Only header-only libraries are taken from the build
# machine's own packages (Boost's Asio and Beast, nlohmann's JSON, fmt in its header-only
# form); they are reached through a folder of links to exactly those, so that none of the
# build machine's other headers can be picked up. Everything else is the system's own
# (WinHTTP, the system trust store, Job objects) or MinGW's (zlib).
set(host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${host_include})
foreach(dir boost nlohmann fmt)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/bootstrap")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${host_include}/${dir} SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${host_include})
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX NOGDI)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_include})
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${host_include})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

# One self-contained program: the C++ runtime and the threads library are linked in, so
# that nothing but the system's own DLLs needs to sit beside orvantis.exe. Big objects:
# Asio and Beast templates overflow the default section count of PE objects.
add_compile_options(-Wa,-mbig-obj)
add_link_options(-static -static-libgcc -static-libstdc++)
# The program and its tests speak UTF-8 internally; wide calls take UTF-16 from the
# conversions of the platform layer.
add_compile_definitions(UNICODE _UNICODE)

# libzip and libdeflate (and libgit2, below), which Debian ships for Linux only: scripts/mingw-deps builds them
# from Debian's source packages as static libraries into a cache folder. They go into
# the archive module (orvantis-zip.dll) alone, as on Linux, with MinGW's static zlib.
if(DEFINED ENV{ORVANTIS_MINGW_CACHE})
  set(mingw_cache $ENV{ORVANTIS_MINGW_CACHE})
else()
  set(mingw_cache $ENV{HOME}/.cache/orvantis-mingw)
endif()
set(ORVANTIS_MINGW_DEPS ${mingw_cache}/current CACHE PATH "libzip, libdeflate and libgit2 built for MinGW (include/, lib/)")
foreach(lib zip deflate git2 pcre2-8 http_parser)
  if(NOT EXISTS ${ORVANTIS_MINGW_DEPS}/lib/lib${lib}.a)
    message(FATAL_ERROR "${ORVANTIS_MINGW_DEPS}/lib/lib${lib}.a is missing: run scripts/bootstrap (or scripts/mingw-deps)")
  endif()
endforeach()
add_library(PkgConfig::LIBDEFLATE STATIC IMPORTED)
set_target_properties(PkgConfig::LIBDEFLATE PROPERTIES
  IMPORTED_LOCATION ${ORVANTIS_MINGW_DEPS}/lib/libdeflate.a
  INTERFACE_INCLUDE_DIRECTORIES ${ORVANTIS_MINGW_DEPS}/include)
add_library(PkgConfig::LIBZIP STATIC IMPORTED)
set_target_properties(PkgConfig::LIBZIP PROPERTIES
  IMPORTED_LOCATION ${ORVANTIS_MINGW_DEPS}/lib/libzip.a
  INTERFACE_INCLUDE_DIRECTORIES ${ORVANTIS_MINGW_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC
  INTERFACE_LINK_LIBRARIES ${CMAKE_FIND_ROOT_PATH}/lib/libz.a)

# libgit2 (with the http-parser and PCRE2 it is built with) goes into the diff module
# (orvantis-diff.dll) alone, as on Linux.
add_library(PkgConfig::LIBGIT2 STATIC IMPORTED)
set_target_properties(PkgConfig::LIBGIT2 PROPERTIES
  IMPORTED_LOCATION ${ORVANTIS_MINGW_DEPS}/lib/libgit2.a
  INTERFACE_INCLUDE_DIRECTORIES ${ORVANTIS_MINGW_DEPS}/include
  INTERFACE_LINK_LIBRARIES "${ORVANTIS_MINGW_DEPS}/lib/libpcre2-8.a;${ORVANTIS_MINGW_DEPS}/lib/libhttp_parser.a;${CMAKE_FIND_ROOT_PATH}/lib/libz.a;ws2_32;rpcrt4;crypt32;ole32;advapi32;secur32")
