# Warning flags shared by every target of the project.
function(halvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(HALVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
