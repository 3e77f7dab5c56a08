# A precompiled header for the libraries, the app and the benchmarks: the heavy outside headers (the
# standard library's, fmt, nlohmann/json) are parsed once per build tree instead of once per source file.
# One small target owns the header; each user reuses it, which needs the same flags and the same
# definitions from fmt, so the owner links what its users link.
# The test programs take none: loading a header of this size costs a small test file more than parsing
# what it includes, and a header with GoogleTest and GoogleMock added made the test files slower still.

set(quarro_pch_dir ${CMAKE_BINARY_DIR}/pch)
# Written only when it changes, so a configure does not make its object stale.
file(CONFIGURE OUTPUT ${quarro_pch_dir}/anchor.cpp CONTENT "// Compiled only to build the precompiled header.\n")

set(quarro_core_headers
  <algorithm> <array> <atomic> <chrono> <expected> <filesystem> <fstream> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <thread> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

add_library(quarro_core_pch OBJECT ${quarro_pch_dir}/anchor.cpp)
target_link_libraries(quarro_core_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
target_precompile_headers(quarro_core_pch PRIVATE ${quarro_core_headers})

# Uses the project's precompiled header in each named target (all of them link fmt through quarro_base).
function(quarro_use_core_pch)
  foreach(target IN LISTS ARGN)
    target_precompile_headers(${target} REUSE_FROM quarro_core_pch)
  endforeach()
endfunction()
