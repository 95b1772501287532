# Sources with no dependency on sockets, libssh or the process logger: the protocol
# state machines and the text helpers. The fuzz build compiles exactly these.
set(HALYX_PURE_SOURCES
  src/common/result.cpp
  src/common/text_format.cpp
  src/common/utf8_decode.cpp
)
