# Precompiled headers. Most of a translation unit's parse time goes to the same
# library headers (the standard library, nlohmann/json, fmt, GoogleTest, Asio),
# so each set is parsed once into a small donor target and every other target
# reuses it. Reuse needs the same compile flags: the donors take the flags the
# libraries and test programs share, and extra -D switches of a user do not
# matter as long as these headers never read them (g++ checks, and
# -Winvalid-pch says so when a header is refused).
option(TOVAN_PCH "Use precompiled headers" ON)

set(TOVAN_PCH_BASE
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <deque> <expected> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <set> <span> <string> <string_view> <system_error> <thread> <unordered_map>
  <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
# What src/core/async.h brings in, for the folders where nearly every file
# writes tasks.
set(TOVAN_PCH_ASYNC
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/experimental/concurrent_channel.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/redirect_error.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
set(TOVAN_PCH_TESTS <gtest/gtest.h>)

# ccache keeps hitting with precompiled headers only when it may ignore the
# header's own time stamps and the compiler's built-in macros.
if(TOVAN_PCH AND CCACHE_PROGRAM)
  find_program(TOVAN_ENV_PROGRAM env REQUIRED)
  foreach(lang CXX C)
    set(CMAKE_${lang}_COMPILER_LAUNCHER
      "${TOVAN_ENV_PROGRAM};CCACHE_SLOPPINESS=pch_defines,time_macros;${CCACHE_PROGRAM}")
  endforeach()
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endif()

# A donor: an object library with no code of its own whose only product is the
# precompiled header. It links what its users link, so the flags agree.
function(tovan_pch_donor name)
  cmake_parse_arguments(arg "" "" "HEADERS;LINK" ${ARGN})
  add_library(${name} OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  if(TOVAN_TEST_HOOKS)
    target_compile_definitions(${name} PRIVATE TOVAN_TEST_HOOKS=1)
  endif()
  target_link_libraries(${name} PRIVATE ${arg_LINK})
  target_precompile_headers(${name} PRIVATE ${arg_HEADERS})
endfunction()

if(TOVAN_PCH)
  tovan_pch_donor(tovan_pch_base HEADERS ${TOVAN_PCH_BASE}
    LINK fmt::fmt nlohmann_json::nlohmann_json)
  tovan_pch_donor(tovan_pch_async HEADERS ${TOVAN_PCH_BASE} ${TOVAN_PCH_ASYNC}
    LINK fmt::fmt nlohmann_json::nlohmann_json Boost::headers)
endif()

# Uses the precompiled header of `donor` in `target`.
function(tovan_use_pch target donor)
  if(TOVAN_PCH)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()
