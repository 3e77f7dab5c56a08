# Precompiled headers: the heavy outside headers (the standard library's, fmt, nlohmann/json, and for the
# tests GoogleTest and GoogleMock) are parsed once per build tree instead of once per source file. Two
# small targets own the headers; every C++ target of the project reuses one of them, which needs the same
# flags and the same definitions from fmt and GoogleTest, so each owner links what its users link.

set(quarro_pch_dir ${CMAKE_BINARY_DIR}/pch)
file(WRITE ${quarro_pch_dir}/anchor.cpp "// Compiled only to build the precompiled header.\n")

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

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  add_library(quarro_test_pch OBJECT ${quarro_pch_dir}/anchor.cpp)
  target_link_libraries(quarro_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
    GTest::gtest GTest::gmock)
  target_precompile_headers(quarro_test_pch PRIVATE ${quarro_core_headers} <gtest/gtest.h> <gmock/gmock.h>)

  # The same for test programs (each links GoogleTest and, through the project's libraries, fmt).
  function(quarro_use_test_pch)
    foreach(target IN LISTS ARGN)
      target_precompile_headers(${target} REUSE_FROM quarro_test_pch)
    endforeach()
  endfunction()
endif()
