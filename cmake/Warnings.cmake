set(PULSEGRAM_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
if(PULSEGRAM_WERROR)
  list(APPEND PULSEGRAM_WARNING_FLAGS -Werror)
endif()

if(PULSEGRAM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(PULSEGRAM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT PULSEGRAM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PULSEGRAM_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(PULSEGRAM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "PULSEGRAM_FUZZ needs clang (libFuzzer): configure with CXX=clang++")
  endif()
  if(NOT PULSEGRAM_SANITIZE STREQUAL "")
    message(FATAL_ERROR "PULSEGRAM_FUZZ brings its own sanitizers; leave PULSEGRAM_SANITIZE empty")
  endif()
  # Coverage feedback everywhere; libFuzzer's main only in the targets (tests/fuzz).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

function(pulsegram_warnings target)
  target_compile_options(${target} PRIVATE ${PULSEGRAM_WARNING_FLAGS})
endfunction()
