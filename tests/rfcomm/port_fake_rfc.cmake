# The port layer's tests play RFCOMM themselves (a program whose source
# includes tests/rfcomm/port_fake_rfc.h defines the RFCOMM requests and rfc_*
# helpers the port layer calls) or what lies below RFCOMM (port_fake_amp.h:
# the AMP channel calls and the security check); their definitions (linked
# first) take the place of the real ones, which stay linked for the rest.
function(hvpd_port_fake_rfc target src)
  if(NOT TARGET ${target})
    return()
  endif()
  file(STRINGS ${src} uses REGEX "#include \"tests/rfcomm/port_fake_(rfc|amp)\\.h\"")
  if(uses)
    target_link_options(${target} PRIVATE "-Wl,--allow-multiple-definition")
  endif()
endfunction()
