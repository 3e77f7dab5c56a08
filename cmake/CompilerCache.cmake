# Compiles through ccache so that every clone on the machine (CI's fresh one included) reuses the objects
# another clone compiled. Hits must not depend on the clone's folder: ccache rewrites the absolute paths
# under the clone to relative ones (base_dir) and leaves the working folder out of the hash, and the
# compiler writes the clone-relative form into debug information and __FILE__. GCC's precompiled headers
# are cached too, which needs the pch/time sloppiness ccache documents for them.
if(NOT QUARRO_COMPILER_CACHE)
  return()
endif()
find_program(QUARRO_CCACHE ccache)
if(NOT QUARRO_CCACHE)
  message(STATUS "ccache not found: compiling without a cache")
  return()
endif()
find_program(QUARRO_ENV env REQUIRED)
set(quarro_launcher ${QUARRO_ENV}
  CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=20G
  CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  ${QUARRO_CCACHE})
set(CMAKE_C_COMPILER_LAUNCHER ${quarro_launcher})
set(CMAKE_CXX_COMPILER_LAUNCHER ${quarro_launcher})
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
