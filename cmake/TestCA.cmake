# A throwaway certificate authority and a server certificate for the local
# stand-in gateway, made once per build directory. The CA becomes the build's
# extra trusted root.
find_program(OPENSSL_BIN openssl REQUIRED)
set(RERADUZ_TESTCA_DIR ${CMAKE_BINARY_DIR}/testca)
if(NOT EXISTS ${RERADUZ_TESTCA_DIR}/server.pem)
  file(MAKE_DIRECTORY ${RERADUZ_TESTCA_DIR})
  file(WRITE ${RERADUZ_TESTCA_DIR}/server.ext
"basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,DNS:console.localhost,DNS:dev-console.localhost,DNS:staging-console.localhost,DNS:eu1-console.localhost,IP:127.0.0.1
")
  execute_process(
    COMMAND ${OPENSSL_BIN} req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Reraduz Test CA"
            -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
            -keyout ca.key -out ca.pem
    WORKING_DIRECTORY ${RERADUZ_TESTCA_DIR} RESULT_VARIABLE rc1 OUTPUT_QUIET ERROR_QUIET)
  execute_process(
    COMMAND ${OPENSSL_BIN} req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr
    WORKING_DIRECTORY ${RERADUZ_TESTCA_DIR} RESULT_VARIABLE rc2 OUTPUT_QUIET ERROR_QUIET)
  execute_process(
    COMMAND ${OPENSSL_BIN} x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650
            -extfile server.ext -out server.pem
    WORKING_DIRECTORY ${RERADUZ_TESTCA_DIR} RESULT_VARIABLE rc3 OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT rc3 EQUAL 0)
    message(FATAL_ERROR "could not create the test CA in ${RERADUZ_TESTCA_DIR}")
  endif()
  # A second, untrusted CA, for tests of certificates no trusted root signed.
  execute_process(
    COMMAND ${OPENSSL_BIN} req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=localhost"
            -addext "subjectAltName=DNS:localhost,DNS:console.localhost,IP:127.0.0.1"
            -keyout untrusted.key -out untrusted.pem
    WORKING_DIRECTORY ${RERADUZ_TESTCA_DIR} OUTPUT_QUIET ERROR_QUIET)
endif()
set(RERADUZ_EXTRA_CA ${RERADUZ_TESTCA_DIR}/ca.pem CACHE FILEPATH "" FORCE)
