# cmake -DNM=... -DDEFINED=<libraries> -DUSERS=<libraries and objects, '|' between>
#       -DTRAP=<function> -DOUT=<path without extension> [-DCXXFILT=c++filt]
#       -P missing_platform.cmake
# Writes OUT.rsp, the linker options that send every symbol of namespace
# platform that USERS need and DEFINED does not define to TRAP, and OUT.txt,
# their names (demangled when c++filt is there), one a line.
# USERS comes as one argument, its files separated by '|': a ';' would split
# it into arguments of their own on the way here.
string(REPLACE "|" ";" USERS "${USERS}")

function(symbols result option files)
  execute_process(COMMAND ${NM} -g ${option} ${files} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} ${option} failed")
  endif()
  # The symbol is the last word of a line; platform's are _ZN8platform...,
  # _ZNK8platform... (const members), _ZTVN8platform... (vtables) and kin.
  string(REGEX MATCHALL "_Z[A-Z]*8platform[^ \n]*" found "${text}")
  list(REMOVE_DUPLICATES found)
  set(${result} ${found} PARENT_SCOPE)
endfunction()

symbols(defined --defined-only "${DEFINED}")
symbols(needed --undefined-only "${USERS}")
list(REMOVE_ITEM needed ${defined})
list(SORT needed)

set(rsp "")
foreach(symbol IN LISTS needed)
  string(APPEND rsp "-Wl,--defsym,${symbol}=${TRAP}\n")
endforeach()
set(names "")
if(needed AND CXXFILT)
  execute_process(COMMAND ${CXXFILT} ${needed} OUTPUT_VARIABLE names)
elseif(needed)
  list(JOIN needed "\n" names)
  string(APPEND names "\n")
endif()
file(WRITE ${OUT}.rsp "${rsp}")
file(WRITE ${OUT}.txt "${names}")
