# The imaging layer's tests play OBEX's session calls and SDP's discovery:
# a program whose source includes tests/bip/bip_fakes.h defines them, and its
# definitions (linked first) take the place of the real ones; OBEX's packet
# builders and header readers stay real.
function(hvpd_bip_fakes target src)
  if(NOT TARGET ${target})
    return()
  endif()
  file(STRINGS ${src} uses REGEX "#include \"tests/bip/bip_fakes\\.h\"")
  if(uses)
    target_link_options(${target} PRIVATE "-Wl,--allow-multiple-definition")
  endif()
endfunction()
