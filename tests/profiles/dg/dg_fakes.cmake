# The data gateway module's tests play the layers below it: a program whose
# source includes tests/profiles/dg/dg_fakes.h defines the DUN, port, SDP,
# security and framework calls the module makes, and its definitions (linked
# first) take the place of the real ones.
function(hvpd_dg_fakes target src)
  if(NOT TARGET ${target})
    return()
  endif()
  file(STRINGS ${src} uses REGEX "#include \"tests/profiles/dg/dg_fakes\\.h\"")
  if(uses)
    target_link_options(${target} PRIVATE "-Wl,--allow-multiple-definition")
  endif()
endfunction()
