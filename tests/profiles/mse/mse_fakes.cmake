# The message access server's module tests play the layers below the module
# (framework, device manager, SDP, GOEP and the OBEX server calls): a program
# whose source includes tests/profiles/mse/mse_fakes.h defines them, and its
# definitions (linked first) take the place of the real ones.
function(hvpd_mse_fakes target src)
  if(NOT TARGET ${target})
    return()
  endif()
  file(STRINGS ${src} uses REGEX "#include \"tests/profiles/mse/mse_fakes\\.h\"")
  if(uses)
    target_link_options(${target} PRIVATE "-Wl,--allow-multiple-definition")
  endif()
endfunction()
