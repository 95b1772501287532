# Sources with no dependency on sockets or libssh: the protocol state machines,
# the text helpers and the process logger they report through. The fuzz build
# compiles exactly these, so nothing here may include libssh or socket code.
file(GLOB HALYX_PURE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/common/*.cpp
  ${CMAKE_SOURCE_DIR}/src/process/*.cpp
  ${CMAKE_SOURCE_DIR}/src/telnet/*.cpp
  ${CMAKE_SOURCE_DIR}/src/session_controls/*.cpp
)
list(APPEND HALYX_PURE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/logging/process_logger.cpp
  ${CMAKE_SOURCE_DIR}/src/logging/utf8.cpp
  ${CMAKE_SOURCE_DIR}/src/stats/counters.cpp
)
