# Applies QUILLON_SANITIZE (a comma-separated list) to every target.
#   -DQUILLON_SANITIZE=address,undefined   one tree for ASan + UBSan
#   -DQUILLON_SANITIZE=thread              TSan (cannot be combined with address)
# UBSan findings abort the program (no recovery), so a test cannot pass over
# one. The runtime options the tests run with are set per test in
# quillon_add_test (cmake/quillon.cmake).
set(QUILLON_SANITIZERS "")
if(QUILLON_SANITIZE)
  string(REPLACE "," ";" QUILLON_SANITIZERS "${QUILLON_SANITIZE}")
  foreach(s IN LISTS QUILLON_SANITIZERS)
    if(NOT s MATCHES "^(address|undefined|thread|leak)$")
      message(FATAL_ERROR "QUILLON_SANITIZE: unknown sanitizer '${s}' (address, undefined, thread, leak)")
    endif()
  endforeach()
  if("thread" IN_LIST QUILLON_SANITIZERS AND ("address" IN_LIST QUILLON_SANITIZERS OR "leak" IN_LIST QUILLON_SANITIZERS))
    message(FATAL_ERROR "QUILLON_SANITIZE: thread cannot be combined with address or leak")
  endif()
  list(JOIN QUILLON_SANITIZERS "," _quillon_san)
  add_compile_options(-fsanitize=${_quillon_san} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_quillon_san})
  if("undefined" IN_LIST QUILLON_SANITIZERS)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  message(STATUS "quillon: sanitizers ${_quillon_san}")
endif()
