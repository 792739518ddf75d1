# SDP's layer tests and fuzz targets play L2CAP themselves: a program whose
# source includes tests/sdp/sdp_loop_l2cap.h or fuzz/sdp_fuzz_l2cap.h defines
# L2CAP's channel calls that SDP makes, and its definitions (linked first)
# take the place of L2CAP's, which stays linked for everything else.
function(hvpd_sdp_l2cap_wrap target src)
  if(NOT TARGET ${target})
    return()
  endif()
  file(STRINGS ${src} uses REGEX "#include \"(tests/sdp/sdp_loop_l2cap|fuzz/sdp_fuzz_l2cap)\\.h\"")
  if(uses)
    target_link_options(${target} PRIVATE "-Wl,--allow-multiple-definition")
  endif()
endfunction()
