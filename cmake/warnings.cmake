# Warning flags shared by every target of the project. With clang, the lock rules written
# with quorvin_core/thread_annotations.hpp are checked too (-Wthread-safety), and a broken
# one is an error in every clang build.
function(halvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
  if(HALVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
