# Included by the hosted library's directory: makes "CloudConfig.pkg" with
# ktvqmkcloudpkg from the configure-time settings and embeds it in the
# library. With neither certificates nor servers the package is inert and
# the cloud is unavailable; a test CA never belongs here (tests install
# their own package in a data directory).
set(KQ_CLOUD_CERTIFICATES "" CACHE FILEPATH
    "PEM bundle of the vendor certificates built into CloudConfig.pkg (empty: no cloud)")
set(KQ_CLOUD_BOOTSTRAP_URIS "" CACHE STRING
    "Bootstrap server URIs built into CloudConfig.pkg, separated by ';' (empty: no cloud)")
set(KQ_CLOUD_DISCOVERY_URI "" CACHE STRING
    "Initial Discovery URI built into CloudConfig.pkg (optional)")

set(_args "")
if(KQ_CLOUD_CERTIFICATES)
  if(NOT EXISTS "${KQ_CLOUD_CERTIFICATES}")
    message(FATAL_ERROR "KQ_CLOUD_CERTIFICATES: no file ${KQ_CLOUD_CERTIFICATES}")
  endif()
  list(APPEND _args -certificates "${KQ_CLOUD_CERTIFICATES}")
endif()
foreach(_uri ${KQ_CLOUD_BOOTSTRAP_URIS})
  list(APPEND _args -bootstrap "${_uri}")
endforeach()
if(KQ_CLOUD_DISCOVERY_URI)
  list(APPEND _args -discovery "${KQ_CLOUD_DISCOVERY_URI}")
endif()
if(NOT KQ_CLOUD_CERTIFICATES AND NOT KQ_CLOUD_BOOTSTRAP_URIS AND NOT KQ_CLOUD_DISCOVERY_URI)
  message(STATUS "CloudConfig.pkg: no cloud configured (KQ_CLOUD_CERTIFICATES, KQ_CLOUD_BOOTSTRAP_URIS)")
elseif(NOT KQ_CLOUD_CERTIFICATES OR (NOT KQ_CLOUD_BOOTSTRAP_URIS AND NOT KQ_CLOUD_DISCOVERY_URI))
  message(FATAL_ERROR "CloudConfig.pkg needs both KQ_CLOUD_CERTIFICATES and KQ_CLOUD_BOOTSTRAP_URIS "
                      "(or KQ_CLOUD_DISCOVERY_URI), or neither")
endif()

set(_pkg ${CMAKE_CURRENT_BINARY_DIR}/CloudConfig.pkg)
add_custom_command(
  OUTPUT ${_pkg}
  COMMAND ktvqmkcloudpkg -out ${_pkg} ${_args}
  DEPENDS ktvqmkcloudpkg ${KQ_CLOUD_CERTIFICATES}
  COMMENT "Writing CloudConfig.pkg"
  VERBATIM)
target_sources(hosted PRIVATE ${_pkg})
set_property(SOURCE BuiltinCloudConfig.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             KQ_CLOUD_CONFIG_FILE="${_pkg}")
set_property(SOURCE BuiltinCloudConfig.cpp APPEND PROPERTY OBJECT_DEPENDS ${_pkg})
if(TARGET hosted_tests)
  # The tests run the writer as the build does.
  target_compile_definitions(hosted_tests PRIVATE HOSTED_MKCLOUDPKG="$<TARGET_FILE:ktvqmkcloudpkg>")
  add_dependencies(hosted_tests ktvqmkcloudpkg)
endif()
