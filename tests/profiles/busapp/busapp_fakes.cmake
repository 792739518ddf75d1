# The peer finder's layer tests play the modules around it: a program whose
# source includes tests/profiles/busapp/busapp_fakes.h defines them, and its
# definitions (linked first) take the place of the real ones.
function(hvpd_busapp_fakes target src)
  if(NOT TARGET ${target})
    return()
  endif()
  file(STRINGS ${src} uses REGEX "#include \"tests/profiles/busapp/busapp_fakes\\.h\"")
  if(uses)
    target_link_options(${target} PRIVATE "-Wl,--allow-multiple-definition")
  endif()
endfunction()
