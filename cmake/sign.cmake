# cmake -DTOOL=osslsigncode -DFILE=app.exe -DPKCS12=cert.p12 -DPASSWORD_FILE=pass.txt
#       [-DTIMESTAMP_URL=http://...] -DDESCRIPTION=text -P sign.cmake
#
# Signs FILE in place with an Authenticode signature (SHA-256), counter-signed
# by an RFC 3161 time-stamp server when one is named, so the signature stays
# valid after the certificate expires. The signed copy replaces FILE only once
# it is complete; a failure leaves the build failed and FILE unsigned.
foreach(var IN ITEMS TOOL FILE PKCS12 PASSWORD_FILE DESCRIPTION)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "sign.cmake: ${var} is not set")
  endif()
endforeach()

set(signed "${FILE}.signed")
file(REMOVE "${signed}")
set(timestamp)
if(DEFINED TIMESTAMP_URL AND NOT TIMESTAMP_URL STREQUAL "")
  set(timestamp -ts "${TIMESTAMP_URL}")
endif()
execute_process(
  COMMAND "${TOOL}" sign -pkcs12 "${PKCS12}" -readpass "${PASSWORD_FILE}" -h sha256
          -n "${DESCRIPTION}" ${timestamp} -in "${FILE}" -out "${signed}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  file(REMOVE "${signed}")
  message(FATAL_ERROR "sign.cmake: signing ${FILE} failed:\n${output}")
endif()
file(RENAME "${signed}" "${FILE}")
