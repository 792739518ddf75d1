# Device-management adaptation tests play the device-management module and
# the tunnel themselves: a program whose source includes
# tests/adaptation/btapp/btapp_dm_fakes.h defines those calls (the socket
# bridge's tests: btapp_bts_fakes.h, the socket API and port calls), and its
# definitions (linked first) take the place of the real ones.
function(hvpd_dm_fakes target src)
  if(NOT TARGET ${target})
    return()
  endif()
  file(STRINGS ${src} uses REGEX "#include \"tests/adaptation/btapp/btapp_(dm|bts|ag|av)_fakes\\.h\"")
  if(uses)
    target_link_options(${target} PRIVATE "-Wl,--allow-multiple-definition")
  endif()
endfunction()
