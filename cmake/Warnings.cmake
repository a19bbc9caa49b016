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

function(pulsegram_warnings target)
  target_compile_options(${target} PRIVATE ${PULSEGRAM_WARNING_FLAGS})
endfunction()
