# cmake -DIN=script.ps1 -DOUT=stamped.ps1 -DPUBLIC_HOST=name[:port] -DLAN_SERVER=a.b.c.d
#       [-DMANIFEST_KEYS=primary.pub.pem;recovery.pub.pem] [-DREVOKED_KEYS=stolen.pub.pem]
#       [-DMIRRORS=host1[:port];host2] [-DLAUNCHER_VERSION=1.2.0] -P stamp.cmake
#
# Writes a copy of the launcher script with the deployment's public host name,
# LAN server address, the public keys that sign its manifests (none: updates
# are not signed), the keys withdrawn from use, the extra hosts that serve the
# file store (none: only the public host) and the launcher's version (not
# given: the script's own) in place of the checked-in defaults. Everything else, the
# byte-order mark and the CRLF line ends included, is copied unchanged (stamping
# the defaults gives the same bytes; a test holds it to that).
foreach(var IN ITEMS IN OUT PUBLIC_HOST LAN_SERVER)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "stamp.cmake: ${var} is not set")
  endif()
endforeach()

# A DNS name, with a port when the patch server is not on 443: the launcher
# fetches from https://NAME[:PORT], PLAY connects to NAME alone.
set(host_pattern "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
if(NOT PUBLIC_HOST MATCHES "${host_pattern}")
  message(FATAL_ERROR "stamp.cmake: PUBLIC_HOST is not a host name: ${PUBLIC_HOST}")
endif()
# Each mirror of the file store: a host name as above, reached over https
# alone; one named twice (or the public host again) is a slip in the list.
string(TOLOWER "${PUBLIC_HOST}" seen_hosts)
set(mirror_items "")
foreach(mirror IN LISTS MIRRORS)
  if(NOT mirror MATCHES "${host_pattern}")
    message(FATAL_ERROR "stamp.cmake: MIRRORS holds what is not a host name: '${mirror}'")
  endif()
  string(TOLOWER "${mirror}" mirror_lower)
  list(FIND seen_hosts "${mirror_lower}" seen_at)
  if(NOT seen_at EQUAL -1)
    message(FATAL_ERROR "stamp.cmake: MIRRORS names ${mirror} twice (the public host counts)")
  endif()
  list(APPEND seen_hosts "${mirror_lower}")
  list(APPEND mirror_items "'${mirror}'")
endforeach()
list(JOIN mirror_items ", " mirror_literals)
if(NOT LAN_SERVER MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
  message(FATAL_ERROR "stamp.cmake: LAN_SERVER is not a dotted IPv4 address: ${LAN_SERVER}")
endif()
foreach(octet IN ITEMS "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}" "${CMAKE_MATCH_4}")
  if(octet GREATER 255)
    message(FATAL_ERROR "stamp.cmake: LAN_SERVER is not a dotted IPv4 address: ${LAN_SERVER}")
  endif()
endforeach()

# Each key: a PEM SubjectPublicKeyInfo of an RSA-3072 key with exponent 65537,
# as `hollowmere-publish keygen` and `openssl pkey -pubout` write it. Its DER
# form then always starts with the same 44 base64 characters and is 564 long;
# the launcher reads modulus and exponent from it. One key given twice (the
# same file, or a copy of it written otherwise) would pass for a primary and a
# recovery key while there is no second key: refused, by its DER bytes (of a
# fixed length that base64 writes one way only, so equal text is equal bytes).
# OUT_VAR receives the keys' base64 DER forms as a list.
function(read_keys list_name files out_var)
  set(ders "")
  set(seen_files "")
  foreach(key_file IN LISTS files)
    if(NOT EXISTS "${key_file}" OR IS_DIRECTORY "${key_file}")
      message(FATAL_ERROR "stamp.cmake: ${list_name} names no file: ${key_file}")
    endif()
    file(READ "${key_file}" pem)
    string(REGEX REPLACE "[\r\n]" "" pem "${pem}")
    if(NOT pem MATCHES "^-----BEGIN PUBLIC KEY-----([A-Za-z0-9+/=]+)-----END PUBLIC KEY-----$")
      message(FATAL_ERROR "stamp.cmake: ${key_file} is not a PEM public key (-----BEGIN PUBLIC KEY-----)")
    endif()
    set(der "${CMAKE_MATCH_1}")
    string(LENGTH "${der}" der_length)
    string(SUBSTRING "${der}" 0 44 der_head)
    if(NOT der_length EQUAL 564 OR NOT der_head STREQUAL "MIIBojANBgkqhkiG9w0BAQEFAAOCAY8AMIIBigKCAYEA")
      message(FATAL_ERROR "stamp.cmake: ${key_file} is not an RSA-3072 public key with exponent 65537 (hollowmere-publish keygen makes one)")
    endif()
    list(FIND ders "${der}" seen_at)
    if(NOT seen_at EQUAL -1)
      list(GET seen_files ${seen_at} seen_file)
      message(FATAL_ERROR "stamp.cmake: ${list_name}: ${key_file} pins the same key as ${seen_file}")
    endif()
    list(APPEND ders "${der}")
    list(APPEND seen_files "${key_file}")
  endforeach()
  set(${out_var} "${ders}" PARENT_SCOPE)
endfunction()

# A PowerShell list literal of the texts in LIST.
function(list_literal list out_var)
  set(items "")
  foreach(item IN LISTS list)
    list(APPEND items "'${item}'")
  endforeach()
  list(JOIN items ", " joined)
  set(${out_var} "@(${joined})" PARENT_SCOPE)
endfunction()

read_keys(MANIFEST_KEYS "${MANIFEST_KEYS}" manifest_ders)
# Keys withdrawn (stolen, lost): the launcher refuses to put in its place a
# launcher that still trusts one. A key both pinned and withdrawn is a slip.
read_keys(REVOKED_KEYS "${REVOKED_KEYS}" revoked_ders)
foreach(der IN LISTS revoked_ders)
  list(FIND manifest_ders "${der}" pinned_at)
  if(NOT pinned_at EQUAL -1)
    message(FATAL_ERROR "stamp.cmake: a key in REVOKED_KEYS is also in MANIFEST_KEYS")
  endif()
endforeach()
list_literal("${manifest_ders}" key_list)
list_literal("${revoked_ders}" revoked_list)

file(READ "${IN}" text)

# The form and length of a launcher version are the script's own
# ($script:VersionForm, $script:MaxVersionLength): one rule for the stamp and
# for what a manifest may name.
function(script_value name form out)
  string(REGEX MATCHALL "\\$script:${name} = ${form}" hits "${text}")
  list(LENGTH hits count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "stamp.cmake: expected one line '$script:${name} = ...' in ${IN}, found ${count}")
  endif()
  string(REGEX MATCH "\\$script:${name} = ${form}" hit "${text}")
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
if(DEFINED LAUNCHER_VERSION)
  script_value(VersionForm "'([^'\r\n]*)'" version_form)
  script_value(MaxVersionLength "([0-9]+)" version_max)
  string(LENGTH "${LAUNCHER_VERSION}" version_length)
  if(NOT LAUNCHER_VERSION MATCHES "^${version_form}$" OR version_length GREATER version_max)
    message(FATAL_ERROR "stamp.cmake: LAUNCHER_VERSION is not a launcher version (letters, digits and . + _ -, a letter or digit first, at most ${version_max} characters): '${LAUNCHER_VERSION}'")
  endif()
endif()

# Replaces the one line '$script:NAME = <a value matching FORM>' with VALUE.
function(stamp_line name form value)
  set(pattern "\\$script:${name} = ${form}")
  string(REGEX MATCHALL "${pattern}" hits "${text}")
  list(LENGTH hits count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "stamp.cmake: expected one line '$script:${name} = ...' in ${IN}, found ${count}")
  endif()
  string(REGEX REPLACE "${pattern}" "$script:${name} = ${value}" text "${text}")
  set(text "${text}" PARENT_SCOPE)
endfunction()

set(quoted_form "'[^'\r\n]*'")
set(list_form "@\\([^)\r\n]*\\)")
stamp_line(PublicHost "${quoted_form}" "'${PUBLIC_HOST}'")
stamp_line(LanServer "${quoted_form}" "'${LAN_SERVER}'")
stamp_line(ManifestKeys "${list_form}" "${key_list}")
stamp_line(RevokedKeys "${list_form}" "${revoked_list}")
stamp_line(Mirrors "${list_form}" "@(${mirror_literals})")
if(DEFINED LAUNCHER_VERSION)
  stamp_line(CurrentVersion "${quoted_form}" "'${LAUNCHER_VERSION}'")
endif()

# file(READ) drops carriage returns; the script uses CRLF throughout, so
# file(CONFIGURE) writes them back. @ONLY with no @NAME@ in the text copies it verbatim.
if(text MATCHES "@[A-Za-z0-9_]+@")
  message(FATAL_ERROR "stamp.cmake: ${IN} holds an @NAME@ sequence that the copy would replace")
endif()
file(CONFIGURE OUTPUT "${OUT}.tmp" CONTENT "${text}" @ONLY NEWLINE_STYLE CRLF)
file(RENAME "${OUT}.tmp" "${OUT}")
