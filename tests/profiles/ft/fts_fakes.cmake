# The file transfer server's tests play the OBEX server calls and the
# framework below the module: a program whose source includes
# tests/profiles/ft/fts_fakes.h defines them, and its definitions (linked
# first) take the place of the real ones; OBEX's header builders and readers
# and the file-system call-outs stay real.
function(hvpd_fts_fakes target src)
  if(NOT TARGET ${target})
    return()
  endif()
  file(STRINGS ${src} uses REGEX "#include \"tests/profiles/ft/fts_fakes\\.h\"")
  if(uses)
    target_link_options(${target} PRIVATE "-Wl,--allow-multiple-definition")
  endif()
endfunction()
