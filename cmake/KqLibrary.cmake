# kq_library(<name> [UNITY] [DEPS <targets>...] [TEST_DEPS <targets>...] [SUBDIRS <dirs>...])
#
# One static library per directory, named after its namespace. Every *.cpp
# in the directory (and in the platform-variant SUBDIRS such as "unix")
# except *_test.cpp goes into the library; every *_test.cpp goes into one
# GoogleTest executable <name>_tests registered with CTest.
# KQ_TEST_COMPILE_OPTIONS and KQ_TEST_LINK_OPTIONS are added to the test
# programs only.
# UNITY: the directory's files keep their file-local names apart, so with
# KQ_UNITY the library is built in batches of KQ_UNITY_BATCH_SIZE files; a
# file that cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION. With
# KQ_UNITY the test programs are always built in batches of
# KQ_UNITY_TEST_BATCH_SIZE files: their files define
# no log sources, and compiling gtest's and the project's inline code once per
# batch instead of once per file is most of a cold build. The test files in
# _kq_unity_test_alone share a file-local name with a neighbour and are
# compiled on their own.
set(_kq_unity_test_alone
    kqcore/base/crypto/TaggedDgram_test.cpp
    kqcore/base/http/ProxyChoice_test.cpp
    kqcore/base/http/native/NativeHttpRequest_test.cpp
    kqcore/base/io/IoPool_test.cpp
    kqcore/base/io/ProxyFetcherSync_test.cpp
    kqcore/base/io/SctpChunks_test.cpp
    kqcore/base/io/SctpUdp_test.cpp
    kqcore/base/plat/Regex_test.cpp
    kqcore/base/rdr/StreamUtils_test.cpp
    kqcore/base/rdr/ZstdOutStream_test.cpp
    kqcore/base/rfb/TransPixelBuffer_test.cpp
    kqcore/libs/rfbsec/Ra4TestKit_test.cpp
    kqcore/libs/rfbsec/SCipherRA4_test.cpp
    kqcore/libs/rfbsec/SSecTypeFactory_test.cpp
    kqcore/libs/rfbsec/SSecTypeTvqAuth_test.cpp
    kqcore/libs/rfbsec/ScriptedViewer_test.cpp
    kqcore/libs/rfbsec/SystemAuthLogin_test.cpp
    kqcore/libs/rfbsec/ViewerLoopback_test.cpp
    kqcore/libs/rtp/SdpSession_test.cpp
    kqcore/libs/ssl/SslIo_test.cpp
    kqcore/libs/svr/AgentServerViewer_test.cpp
    kqcore/libs/svr/MonitorSelect_test.cpp
    libs/hosted/HostedBootstrap_test.cpp
    libs/hosted/HostedContext_test.cpp
    libs/hosted/HostedIo_test.cpp
    libs/hosted/HostedRequest_test.cpp
    libs/hosted/IceDgram_test.cpp
    libs/hosted/Package_test.cpp
    libs/hosted/native/HostedTurn_test.cpp
    libs/hosted/native/NatTraversalNetns_test.cpp
    libs/hostedremoteaccess/CapsRequest_test.cpp
    libs/hostedremoteaccess/JoinMgr_test.cpp
    libs/hostedremoteaccess/Records_test.cpp
    libs/intText/radius/RadiusClient_test.cpp
    libs/intText/radius/RadiusConfig_test.cpp
    libs/intText/radius/RadiusFreeRadius_test.cpp
    libs/intText/radius/RadiusPacket_test.cpp
    libs/print/PrintIniFile_test.cpp
    libs/print/SModulePrint_test.cpp
    libs/qorSvr/CloudServeNetns_test.cpp
    libs/qorSvr/CtrlCommands_test.cpp
    libs/qorSvr/DesktopUi_test.cpp
    libs/qorSvr/LossyDgramRelay_test.cpp
    libs/qorSvr/ServeEncoderMemory_test.cpp
    libs/qorSvr/ServeFileTransfer_test.cpp
    libs/qorSvr/ServePassword_test.cpp
    libs/qorSvr/ServePrinting_test.cpp
    libs/qorSvr/ServeRadius_test.cpp
    libs/qorSvr/ServeSingleSignOn_test.cpp
    libs/qorSvr/ServeSystemAuth_test.cpp
    libs/qorSvr/ServeV5_test.cpp
    libs/smisc/DynamicResolution_test.cpp
    libs/smisc/FeatureShowStatus_test.cpp
    libs/zeroconf/AvahiLink_test.cpp
    tools/refviewer/FopsClient_test.cpp
    tools/refviewer/InteractiveText_test.cpp
    tools/refviewer/SessionV6_test.cpp
    tools/refviewer/ViewerCommand_test.cpp
    tools/refviewer/ViewerSdp_test.cpp
    tools/v5client/CloudSession_test.cpp
    tools/v5client/PskSuites_test.cpp
)

function(kq_library name)
  cmake_parse_arguments(KQ "UNITY" "" "DEPS;TEST_DEPS;SUBDIRS" ${ARGN})
  set(_dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(_d ${KQ_SUBDIRS})
    list(APPEND _dirs ${CMAKE_CURRENT_SOURCE_DIR}/${_d})
  endforeach()
  set(_all "")
  set(_tests "")
  foreach(_d ${_dirs})
    file(GLOB _a CONFIGURE_DEPENDS "${_d}/*.cpp")
    file(GLOB _t CONFIGURE_DEPENDS "${_d}/*_test.cpp")
    list(APPEND _all ${_a})
    list(APPEND _tests ${_t})
  endforeach()
  set(_srcs ${_all})
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  if(NOT _srcs)
    # A directory whose sources have not been written yet adds no target.
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${KQ_DEPS} Threads::Threads)
  # KQ_UNITY here is the keyword; the option of the same name is in the cache.
  set(_unity OFF)
  if($CACHE{KQ_UNITY} AND KQ_UNITY)
    set(_unity ON)
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${_unity} UNITY_BUILD_BATCH_SIZE ${KQ_UNITY_BATCH_SIZE})
  if(KQ_TESTS AND _tests)
    add_executable(${name}_tests ${_tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${KQ_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${name}_tests PRIVATE ${KQ_TEST_COMPILE_OPTIONS})
    target_link_options(${name}_tests PRIVATE ${KQ_TEST_LINK_OPTIONS})
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD $CACHE{KQ_UNITY} UNITY_BUILD_BATCH_SIZE ${KQ_UNITY_TEST_BATCH_SIZE})
    foreach(_t ${_tests})
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_t})
      if(_rel IN_LIST _kq_unity_test_alone)
        set_source_files_properties(${_t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         PROPERTIES LABELS ${name})
  endif()
endfunction()
