# The generic socket API's layer tests play the RFCOMM port layer
# themselves: a program whose source includes tests/profiles/jv/jv_port_fake.h
# defines the port calls the module makes, and its definitions (linked
# first) take the place of the port layer's, which stays linked for the rest.
function(hvpd_jv_port_fake target src)
  if(NOT TARGET ${target})
    return()
  endif()
  file(STRINGS ${src} uses REGEX "#include \"tests/profiles/jv/jv_port_fake\\.h\"")
  if(uses)
    target_link_options(${target} PRIVATE "-Wl,--allow-multiple-definition")
  endif()
endfunction()
