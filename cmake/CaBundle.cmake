# Embeds the public certificate authorities at build time, from the Debian
# ca-certificates bundle of the build machine, plus the optional extra CA.
# The program hands this blob to libcurl (CURLOPT_CAINFO_BLOB) and never reads
# the system store at run time.
set(RERADUZ_CA_SOURCE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "PEM bundle of public roots to embed")
if(NOT EXISTS ${RERADUZ_CA_SOURCE})
  message(FATAL_ERROR "No CA bundle at ${RERADUZ_CA_SOURCE} (install ca-certificates)")
endif()

function(reraduz_embed_text out_cpp symbol)
  # Writes a .cpp defining `extern const char <symbol>[]` from the concatenation of the files given.
  set(content "")
  foreach(f IN LISTS ARGN)
    if(f AND EXISTS ${f})
      file(READ ${f} part)
      string(APPEND content "${part}\n")
    endif()
  endforeach()
  # Raw string literals have a length limit in some compilers; split into chunks.
  string(LENGTH "${content}" len)
  set(body "")
  set(pos 0)
  while(pos LESS len)
    string(SUBSTRING "${content}" ${pos} 8000 chunk)
    string(APPEND body "R\"rrz(${chunk})rrz\"\n")
    math(EXPR pos "${pos} + 8000")
  endwhile()
  if(body STREQUAL "")
    set(body "\"\"")
  endif()
  file(WRITE ${out_cpp}.tmp "// Generated at configure time; do not edit.\nnamespace reraduz::build {\nextern const char ${symbol}[];\nconst char ${symbol}[] =\n${body};\n}\n")
  file(COPY_FILE ${out_cpp}.tmp ${out_cpp} ONLY_IF_DIFFERENT)
endfunction()
