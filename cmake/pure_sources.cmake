# Sources with no dependency on sockets or libssh: the protocol state machines,
# the text helpers, the parsers of outside input and the process logger they
# report through. The fuzz build compiles exactly these (and the host-key code
# for the one target that needs OpenSSL), so nothing here may include libssh
# or socket code.
file(GLOB HALYX_PURE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/common/*.cpp
  ${CMAKE_SOURCE_DIR}/src/process/*.cpp
  ${CMAKE_SOURCE_DIR}/src/telnet/*.cpp
  ${CMAKE_SOURCE_DIR}/src/session_controls/*.cpp
  ${CMAKE_SOURCE_DIR}/src/access/*.cpp
)
list(APPEND HALYX_PURE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/logging/process_logger.cpp
  ${CMAKE_SOURCE_DIR}/src/logging/utf8.cpp
  ${CMAKE_SOURCE_DIR}/src/stats/counters.cpp
  ${CMAKE_SOURCE_DIR}/src/host_keys/host_key_ssh_wire.cpp
  ${CMAKE_SOURCE_DIR}/src/gateway/ssh/channel_request_line.cpp
  ${CMAKE_SOURCE_DIR}/src/gateway/session/session_texts.cpp
  ${CMAKE_SOURCE_DIR}/src/gateway/session/host_telnet.cpp
  ${CMAKE_SOURCE_DIR}/src/console/connection_report.cpp
  ${CMAKE_SOURCE_DIR}/src/console/console_input.cpp
  ${CMAKE_SOURCE_DIR}/src/console/command_names.cpp
  # The command line: the option parser, its value kinds and checks.
  ${CMAKE_SOURCE_DIR}/src/startup/options.cpp
  ${CMAKE_SOURCE_DIR}/src/startup/option_table.cpp
  ${CMAKE_SOURCE_DIR}/src/startup/option_values.cpp
  ${CMAKE_SOURCE_DIR}/src/startup/option_checks.cpp
  ${CMAKE_SOURCE_DIR}/src/startup/number_text.cpp
  ${CMAKE_SOURCE_DIR}/src/startup/csv_record.cpp
  ${CMAKE_SOURCE_DIR}/src/startup/license.cpp
)

# The host-key code, which needs OpenSSL's libcrypto.
file(GLOB HALYX_HOST_KEY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/host_keys/*.cpp)
list(REMOVE_ITEM HALYX_HOST_KEY_SOURCES ${CMAKE_SOURCE_DIR}/src/host_keys/host_key_ssh_wire.cpp)
