# The port layer's tests play RFCOMM themselves: a program whose source
# includes tests/rfcomm/port_fake_rfc.h defines the RFCOMM requests and rfc_*
# helpers the port layer calls, and its definitions (linked first) take the
# place of RFCOMM's, which stays linked for everything else.
function(hvpd_port_fake_rfc target src)
  if(NOT TARGET ${target})
    return()
  endif()
  file(STRINGS ${src} uses REGEX "#include \"tests/rfcomm/port_fake_rfc\\.h\"")
  if(uses)
    target_link_options(${target} PRIVATE "-Wl,--allow-multiple-definition")
  endif()
endfunction()
