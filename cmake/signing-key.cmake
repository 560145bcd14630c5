# The public key that every script and zone document is verified against:
# Qx then Qy, each eight 32-bit words as hex, least significant word first
# (the form vtupd-sign prints). The default is the development key, whose
# private half is tests/keys/dev-private.key: a vendor builds with its own.
set(VTUPD_DEV_SIGN_PUBLIC_KEY
  "7FDBC0018F463B0C9993E61E35456606E844F291D70F059B05D698CFCFC2007D676D93F2F273B381ACA7E9D5F9983EBA76877A10158BB0658CE53B6363E6C923")
set(VTUPD_SIGN_PUBLIC_KEY "${VTUPD_DEV_SIGN_PUBLIC_KEY}" CACHE STRING
  "Public signing key (128 hex digits: Qx then Qy, least significant word first)")

string(LENGTH "${VTUPD_SIGN_PUBLIC_KEY}" vtupd_key_length)
if(NOT vtupd_key_length EQUAL 128 OR NOT VTUPD_SIGN_PUBLIC_KEY MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "VTUPD_SIGN_PUBLIC_KEY must be exactly 128 hexadecimal digits (Qx then Qy)")
endif()
string(TOUPPER "${VTUPD_SIGN_PUBLIC_KEY}" vtupd_key_upper)
if(vtupd_key_upper STREQUAL VTUPD_DEV_SIGN_PUBLIC_KEY)
  set(VTUPD_SIGN_KEY_IS_DEVELOPMENT 1)
  # Loud on purpose: a release built with the default would trust a key anyone holds.
  message(WARNING "Signing key: the DEVELOPMENT key. Its private half is public "
    "(tests/keys/dev-private.key), so this program will run scripts and accept zone documents "
    "signed with a public key by anyone. Use this build for development and tests only; "
    "configure a release with -DVTUPD_SIGN_PUBLIC_KEY=<your public key> (vtupd-sign keygen).")
else()
  set(VTUPD_SIGN_KEY_IS_DEVELOPMENT 0)
  message(STATUS "Signing key: ${VTUPD_SIGN_PUBLIC_KEY}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/sign-public-key.hpp.in
  ${CMAKE_BINARY_DIR}/generated/sign-public-key.hpp @ONLY)
