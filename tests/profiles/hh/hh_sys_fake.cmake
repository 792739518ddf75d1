# The HID host module's tests queue the module's messages themselves: a
# program whose source includes tests/profiles/hh/hh_sys_fake.h defines
# bta_sys_sendmsg, and its definition (linked first) takes the place of the
# framework's, which stays linked for everything else.
function(hvpd_hh_sys_fake target src)
  if(NOT TARGET ${target})
    return()
  endif()
  file(STRINGS ${src} uses REGEX "#include \"tests/profiles/hh/hh_sys_fake\\.h\"")
  if(uses)
    target_link_options(${target} PRIVATE "-Wl,--allow-multiple-definition")
  endif()
endfunction()
